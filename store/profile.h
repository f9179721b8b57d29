// A device profile in the simulated controller's text format (sim/README.md): what a device
// reports, as quarn-read --profile writes it and quarn-sim.exe serves it. This is the one reader
// of the format; the simulator builds its devices from what it gives.
//   BeginProfile, ParseProfileLine, EndProfile: a profile line by line, from any text.
//   LoadProfileFile: a whole file.
// Each reports a failure with the line it is on (0: the file as a whole) and why, in why.
#pragma once
#include <windows.h>

const int profileItems = 2 * 255;       // of one table: 255 one-byte items and 255 two-byte ones
const int profileTextBytes = 64 * 1024; // every label of a profile, each with its terminator
const int profileLineBytes = 4096;      // one line of a file, its end included
const int profileWhyBytes = 160;

enum ProfileMotionKind { motionConstant, motionTriangle, motionSine, motionDrift, motionCount, motionSilent };

struct ProfileParameter {
    int label; // where its text begins in ProfileRecord::text
    int labelBytes;
    bool wide;
    int min, max, value;
};

struct ProfileValue {
    int label;
    int labelBytes;
    bool wide;
    ProfileMotionKind kind;
    int value, lo, hi, step, periodMs;
};

// Texts are bytes as the file has them: the name's units are the bytes of the name transfer, a
// label is UTF-8. Either may hold a 0.
struct ProfileRecord {
    bool named;
    unsigned char name[256];
    int nameUnits;
    int nameLength; // the length byte sent first; -1: nameUnits
    int openAnswer;
    int fifthCount;
    unsigned seed;
    int parameterCount;
    ProfileParameter parameters[profileItems];
    int valueCount;
    ProfileValue values[profileItems];
    int textUsed;
    char text[profileTextBytes];
};

void BeginProfile(ProfileRecord* profile);
bool ParseProfileLine(ProfileRecord* profile, const char* line, int bytes, char* why, int whyRoom);
bool EndProfile(ProfileRecord* profile, char* why, int whyRoom);
// path is read whole and parsed; on failure lineNumber says where (0: before the first line or
// after the last), why says what, and error holds the system's error when the file could not be
// read (0 otherwise).
bool LoadProfileFile(const wchar_t* path, ProfileRecord* profile, int* lineNumber, DWORD* error, char* why,
                     int whyRoom);
