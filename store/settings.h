// The registry key HKCU\Software\brv\Quarn: the settings record ("config") and the row names
// stored under each device's name.
//   LoadFromRegistry, SaveToRegistry: read or write "config" (valueName null) or a names value.
//   SetKeyDefaultText: the default text of a key created now.
//   PlacementToSettings, SettingsToRect: the stored normal rectangle.
#pragma once
#include "records.h"

bool LoadFromRegistry(Settings* record, const wchar_t* valueName);
bool SaveToRegistry(const Settings* record, const wchar_t* valueName);
void SetKeyDefaultText(HKEY key, UINT id);
void PlacementToSettings(Settings* record, const RECT* rect);
void SettingsToRect(const Settings* record, RECT* rect);
