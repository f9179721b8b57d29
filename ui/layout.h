// The two panes and the splitter between them: proportional resizing, the minimum size,
// dragging, and the splitter position for the settings record. UI thread only.
#pragma once
#include "../store/records.h"

struct LayoutState {
    int splitMin;        // splitter position at start-up, its left bound
    int minTrackWidth;   // outer size at start-up, the smallest the dialog may get
    int minTrackHeight;  // not 0 once RecordLayout has run
    int initClientWidth; // client size at start-up
    int initClientHeight;
    int lastClientWidth; // client size after the last handled resize
    int lastClientHeight;
    int dragX; // mouse x at the previous drag step
};
extern LayoutState layout;

struct ChildBox {
    int left;
    int top;
    int width;
    int height;
};

ChildBox ChildRect(HWND parent, HWND window);
// Measured from the controls; while a minimized dialog still waits for its first restore, the
// position RestoreSplitter was given.
int SplitterPos();
int RightPaneLeft();
int LowerPaneTop();
bool InSplitterZone(int x);
int ClampSplitter(const LayoutState* state, int position, int width);
bool LayoutReady(const LayoutState* state);

void RecordLayout(LayoutState* state);
void ShiftPanes(int dxSplit, int dxLower, int dy);
// On a minimized dialog (no client area) the position is kept and placed at the first
// SIZE_RESTORED or SIZE_MAXIMIZED.
void RestoreSplitter(int position);

// Message handlers called from MainDialogProc; each returns FALSE to the dialog manager.
INT_PTR OnSize(WPARAM wParam, LPARAM lParam);
INT_PTR OnGetMinMaxInfo(LPARAM lParam);
INT_PTR OnLButtonDown(LPARAM lParam);
INT_PTR OnMouseMove(LPARAM lParam);
INT_PTR OnLButtonUp();
