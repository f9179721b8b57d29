// The port box filled from the Ports-class devices that the system enumerates: which names are
// listed, their item data, the stored port selected, and PortName values of odd shapes.
#include <windows.h>
#include <devguid.h>
#include <setupapi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portreg.h"
#include "support/dialog.h"
#include "support/ports.h"
#include "ui/port_list.h"

namespace {

struct Entry {
    std::wstring text;
    LRESULT data;
    bool operator==(const Entry& other) const { return text == other.text && data == other.data; }
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << std::string(entry.text.begin(), entry.text.end()) << "=" << entry.data;
}

std::vector<Entry> Entries(HWND box) {
    std::vector<Entry> entries;
    int count = (int)SendMessageW(box, CB_GETCOUNT, 0, 0);
    for (int i = 0; i < count; ++i) {
        wchar_t text[64] = {};
        SendMessageW(box, CB_GETLBTEXT, i, (LPARAM)text);
        entries.push_back({text, SendMessageW(box, CB_GETITEMDATA, i, 0)});
    }
    return entries;
}

// Overwrites the PortName of the device now named current with raw bytes, as a driver might
// write it: without a terminator, or filling the whole of the program's buffer.
bool SetRawPortName(const std::wstring& current, const void* bytes, DWORD size) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool done = false;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; !done && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ | KEY_WRITE);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t name[64] = {};
        DWORD nameSize = sizeof name - sizeof(wchar_t);
        if (RegQueryValueExW(key, L"PortName", nullptr, nullptr, (BYTE*)name, &nameSize) == ERROR_SUCCESS &&
            current == name)
            done = RegSetValueExW(key, L"PortName", 0, REG_SZ, (const BYTE*)bytes, size) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(set);
    return done;
}

// Each test registers the ports it needs; afterwards the rig's COM1 and COM2 are back.
class PortList : public ::testing::Test {
  protected:
    support::TestDialog dialog{support::TestDialog::noColumns};
    HWND box = nullptr;
    void SetUp() override {
        ASSERT_TRUE(support::RemoveEveryPort());
        settings = Settings{};
        ASSERT_NE(dialog.window(), nullptr);
        box = dialog.Item(IDC_PORTS);
    }
    void TearDown() override {
        EXPECT_TRUE(support::RestoreRigPorts());
        settings = Settings{};
    }
    void Register(const std::vector<std::wstring>& names) {
        for (const auto& name : names)
            ASSERT_TRUE(RegisterPort(name)) << std::string(name.begin(), name.end());
        // New devices take the lowest free instance ids, which is the order the system lists.
        ASSERT_EQ(ListPorts(), names);
    }
    int Selected() const { return (int)SendMessageW(box, CB_GETCURSEL, 0, 0); }
};

TEST_F(PortList, OnlyComNamesThatFitAreListedInEnumerationOrder) {
    Register({L"COM12", L"LPT1", L"COM3x", L"COM0", L"COM1234567890123", L"COM123456789012", L"COM2"});
    FillPortList(box);
    // LPT1 is no serial port; the 16-character name does not fit the buffer; the 15-character one
    // does, and its number overflows into whatever msvcrt makes of it, so only its text is checked.
    std::vector<Entry> entries = Entries(box);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (Entry{L"COM12", 11}));
    EXPECT_EQ(entries[1], (Entry{L"COM3x", 2}));
    EXPECT_EQ(entries[2], (Entry{L"COM0", -1}));
    EXPECT_EQ(entries[3].text, L"COM123456789012");
    EXPECT_EQ(entries[4], (Entry{L"COM2", 1}));
}

TEST_F(PortList, TheStoredPortIsSelected) {
    Register({L"COM12", L"COM0", L"COM2", L"COM3x", L"COM300"});
    struct Case {
        const char* what;
        uint8_t port;
        int selected;
    };
    const Case cases[] = {
        {"COM12 is index 11", 11, 0},
        {"COM2 is index 1", 1, 2},
        {"COM3x counts as COM3", 2, 3},
        {"an absent port selects nothing", 5, CB_ERR},
        {"index 255 is not COM0's -1", 255, CB_ERR},
        {"COM300's index 299 never matches the one-byte index", 299 & 0xFF, CB_ERR},
    };
    for (const Case& c : cases) {
        SendMessageW(box, CB_SETCURSEL, 1, 0);
        settings.port = c.port;
        FillPortList(box);
        EXPECT_EQ(Selected(), c.selected) << c.what;
        EXPECT_EQ(SendMessageW(box, CB_GETITEMDATA, 4, 0), 299) << c.what;
        EXPECT_EQ(Entries(box).size(), 5u) << c.what << ": filled afresh, not added to";
    }
}

TEST_F(PortList, NoPortsLeaveTheBoxEmpty) {
    SendMessageW(box, CB_ADDSTRING, 0, (LPARAM)L"COM7");
    FillPortList(box);
    EXPECT_EQ(SendMessageW(box, CB_GETCOUNT, 0, 0), 0);
    EXPECT_EQ(Selected(), CB_ERR);
}

// The name is what the query returned, up to its first NUL: no terminator is needed, and one that
// would have to go after a full buffer is never written there: such a name is too long to list.
TEST_F(PortList, PortNamesWithoutTerminator) {
    Register({L"A", L"B", L"C", L"D"});
    const std::wstring shortName = L"COM9", fifteen = L"COM9xxxxxxxxxxx", sixteen = L"COM9yyyyyyyyyyyy";
    ASSERT_TRUE(SetRawPortName(L"A", shortName.data(), DWORD(shortName.size() * 2)));
    ASSERT_TRUE(SetRawPortName(L"B", fifteen.data(), DWORD(fifteen.size() * 2)));
    ASSERT_TRUE(SetRawPortName(L"C", sixteen.data(), DWORD(sixteen.size() * 2)));
    const wchar_t embedded[] = L"COM5\0COM6xxxxxxxxx"; // a NUL inside the data ends the name
    ASSERT_TRUE(SetRawPortName(L"D", embedded, 32));
    settings.port = 4;
    FillPortList(box);
    EXPECT_EQ(Entries(box), (std::vector<Entry>{{L"COM9", 8}, {fifteen, 8}, {L"COM5", 4}}));
    EXPECT_EQ(Selected(), 2);
}

} // namespace
