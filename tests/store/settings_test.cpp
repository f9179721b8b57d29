// The settings store against the prefix's real registry: the 18-byte record, the stored row
// names, the keys' default texts, and what stays defined when stored data does not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/settings.h"
#include "support/registry.h"

namespace {

using support::MultiString;
using support::NamesList;
using support::ReadValue;
using support::SetNames;
using support::WriteValue;

// The tests count on the fixture to leave no program key behind: some expect a load to fail before
// anything is written.
class Store : public support::FreshProgramState {};

TEST_F(Store, RecordIsStoredAsEighteenLittleEndianBytes) {
    Settings record = {};
    record.left = -8;
    record.top = 0x1234;
    record.right = -300;
    record.bottom = 0x7FFF;
    record.showCmd = -1;
    record.port = 255;
    record.splitter = -8;
    const uint8_t widths[6] = {1, 44, 0, 255, 7, 8};
    std::memcpy(record.paramWidths, widths, 4);
    std::memcpy(record.valueWidths, widths + 4, 2);
    // Without a device name the record is saved. With one, the names list is saved under that
    // name.
    ASSERT_TRUE(SaveToRegistry(&record, nullptr));

    auto stored = ReadValue(L"config");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, DWORD(REG_BINARY));
    // Low byte first: -8 is 0xFFF8 and gives F8 FF, and -300 is 0xFED4 and gives D4 FE. Four edges
    // of two bytes, one byte each for show state and port, two for the splitter and six widths
    // make 18.
    const std::vector<BYTE> expected = {0xF8, 0xFF, 0x34, 0x12, 0xD4, 0xFE, 0xFF, 0x7F, 0xFF,
                                        0xFF, 0xF8, 0xFF, 1,    44,   0,    255,  7,    8};
    EXPECT_EQ(stored->data, expected);

    // Loads into the global settings and not back into record, so the values checked below must
    // have come from the registry.
    ASSERT_TRUE(LoadFromRegistry(&settings, nullptr));
    EXPECT_EQ(settings.left, -8);
    EXPECT_EQ(settings.top, 0x1234);
    EXPECT_EQ(settings.right, -300);
    EXPECT_EQ(settings.bottom, 0x7FFF);
    // The show state and the port are both stored as 0xFF, but the first is read as signed and the
    // second as unsigned.
    EXPECT_EQ(settings.showCmd, -1);
    EXPECT_EQ(settings.port, 255);
    EXPECT_EQ(settings.splitter, -8);
    EXPECT_EQ(std::memcmp(settings.paramWidths, widths, 4), 0);
    EXPECT_EQ(std::memcmp(settings.valueWidths, widths + 4, 2), 0);
}

TEST_F(Store, NoKeyOrNoRecordLoadsNothing) {
    settings.port = 3;
    EXPECT_FALSE(LoadFromRegistry(&settings, nullptr)) << "no key at all";
    // Writing another value creates the key, so the next load gets past the missing key and fails
    // on the missing record.
    WriteValue(L"other", REG_SZ, L"x", 4);
    EXPECT_FALSE(LoadFromRegistry(&settings, nullptr)) << "key without config";
    EXPECT_EQ(settings.port, 3);
}

TEST_F(Store, RecordOfAnotherLength) {
    struct Case {
        const char* what;
        std::vector<BYTE> stored;
        bool loaded;
        Settings after; // starting from port 7 and all else zero
    };
    Settings untouched = {};
    untouched.port = 7;
    Settings shortOne = untouched;
    // The stored bytes count up from 1, so each field shows which bytes it came from: left takes
    // bytes 1 and 2 and becomes 0x0201, and the port takes the tenth byte.
    shortOne.left = 0x0201, shortOne.top = 0x0403, shortOne.right = 0x0605, shortOne.bottom = 0x0807;
    shortOne.showCmd = 9, shortOne.port = 10;
    Settings full = shortOne;
    // The splitter takes bytes 11 and 12, low byte first, and the widths take 13 to 18.
    full.splitter = 0x0C0B, full.paramWidths[0] = 13, full.paramWidths[1] = 14, full.paramWidths[2] = 15;
    full.paramWidths[3] = 16, full.valueWidths[0] = 17, full.valueWidths[1] = 18;
    std::vector<BYTE> counting;
    for (int i = 1; i <= 19; ++i) counting.push_back(BYTE(i));
    const Case cases[] = {
        {"10 bytes give the edges, show state and port, reported as partial",
         std::vector<BYTE>(counting.begin(), counting.begin() + 10), false, shortOne},
        {"an empty value changes nothing", {}, false, untouched},
        {"18 bytes are the whole record", std::vector<BYTE>(counting.begin(), counting.begin() + 18), true,
         full},
        {"19 bytes do not fit and leave the record as it was", counting, false, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same record, since a load may change part of it and still
        // return false, as the 10-byte case does.
        settings = untouched;
        WriteValue(L"config", REG_BINARY, c.stored.data(), DWORD(c.stored.size()));
        EXPECT_EQ(LoadFromRegistry(&settings, nullptr), c.loaded);
        // Compares the whole record, so the fields beyond a short value must still be zero as
        // well.
        EXPECT_EQ(std::memcmp(&settings, &c.after, sizeof(Settings)), 0);
    }
}

TEST_F(Store, RecordOfAnyTypeIsAccepted) {
    BYTE bytes[18] = {};
    // Offset 9 is the port: it follows four two-byte edges and the one-byte show state.
    bytes[9] = 4;
    WriteValue(L"config", REG_SZ, bytes, 18);
    EXPECT_TRUE(LoadFromRegistry(&settings, nullptr));
    EXPECT_EQ(settings.port, 4);
}

TEST_F(Store, FirstSaveGivesTheNewKeysTheirDefaultTexts) {
    Settings record = {};
    ASSERT_TRUE(SaveToRegistry(&record, nullptr));
    EXPECT_EQ(support::DefaultText(L"Software\\brv"), std::wstring(L"Brendova"));
    EXPECT_EQ(support::DefaultText(L"Software\\brv\\Quarn"), std::wstring(L"Linearachsen-Steuerung"));
    // Stored with the terminator: 8 characters and 1.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\brv", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD size = 0;
    // With no value name this asks for the key's default value, and with no buffer it returns only
    // the size in bytes.
    RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size);
    RegCloseKey(key);
    EXPECT_EQ(size, 18u);

    // Existing keys keep theirs, whatever they are.
    HKEY maker;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\brv", 0, KEY_WRITE, &maker), ERROR_SUCCESS);
    // The size is in bytes: four letters and the terminator, two bytes each.
    RegSetValueExW(maker, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"mine"), 10);
    RegCloseKey(maker);
    SetNames({L"Hub"});
    // Saves the names and then the record, since neither kind of save may rewrite the text of a
    // key that already exists.
    ASSERT_TRUE(SaveToRegistry(&settings, L"A1"));
    ASSERT_TRUE(SaveToRegistry(&record, nullptr));
    EXPECT_EQ(support::DefaultText(L"Software\\brv"), std::wstring(L"mine"));
    EXPECT_EQ(support::DefaultText(L"Software\\brv\\Quarn"), std::wstring(L"Linearachsen-Steuerung"));
}

TEST_F(Store, ExistingMakerKeyKeepsItsTextAndTheNewProductKeyGetsOne) {
    HKEY maker;
    // Creates only the outer key and gives it no default text, so the save below finds one key
    // present and has to create the other.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\brv", 0, nullptr, 0, KEY_WRITE, nullptr, &maker,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(maker);
    SetNames({L"Hub"});
    ASSERT_TRUE(SaveToRegistry(&settings, L"A1"));
    EXPECT_FALSE(support::DefaultText(L"Software\\brv")) << "existing key without a default stays so";
    EXPECT_EQ(support::DefaultText(L"Software\\brv\\Quarn"), std::wstring(L"Linearachsen-Steuerung"));
}

TEST_F(Store, NamesAreStoredUpToAndWithTheirEmptyString) {
    struct Case {
        const char* what;
        std::vector<std::wstring> labels;
        DWORD size;
    };
    // The sizes count two bytes a unit, each label with its terminator, plus one unit for the
    // closing empty string. Hub and Tempo take 4 + 6 + 1 = 11 units, or 22 bytes. An empty list is
    // the closing unit alone.
    const Case cases[] = {
        {"Hub and Tempo", {L"Hub", L"Tempo"}, 22},
        {"an empty list", {}, 2},
        {"one label", {L"X"}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNames(c.labels);
        names[100] = L'Z'; // beyond the empty string: not stored
        ASSERT_TRUE(SaveToRegistry(&settings, L"Dev"));
        auto stored = ReadValue(L"Dev");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->type, DWORD(REG_MULTI_SZ));
        EXPECT_EQ(stored->data.size(), c.size);
        std::vector<BYTE> expected = MultiString(c.labels);
        EXPECT_EQ(stored->data, expected);
    }
}

TEST_F(Store, NamesWithoutTheirEndAreStoredUpToTheLastWholeLabel) {
    struct Case {
        const char* what;
        size_t lastZero; // names[i] is 0 where i % 10 == 9 and here, 'a' elsewhere
        DWORD size;
    };
    // The buffer has 4096 units, and the regular labels end at 4089. Six units without a zero
    // after that are dropped, so 4090 units and the closing zero are stored. A zero at 4095 makes
    // them a label but leaves no room for the closing zero, so it is dropped too. A zero at 4094
    // leaves exactly one unit for it, which fills the buffer.
    const Case cases[] = {
        {"a tail without terminator is no label", 4089, 4091 * 2},
        {"a label ending in the last unit leaves no room for the end and is dropped", 4095, 4091 * 2},
        {"one unit of tail", 4094, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled anew for each case, because saving puts the closing zero into the buffer itself.
        for (size_t i = 0; i < namesUnits; ++i) names[i] = (i % 10 == 9 && i <= 4089) ? 0 : L'a';
        names[c.lastZero] = 0;
        ASSERT_TRUE(SaveToRegistry(&settings, L"Full"));
        auto stored = ReadValue(L"Full");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->data.size(), c.size) << "never past the buffer";
        const wchar_t* units = reinterpret_cast<const wchar_t*>(stored->data.data());
        size_t count = stored->data.size() / 2;
        EXPECT_EQ(units[count - 1], 0);
        EXPECT_EQ(units[count - 2], 0);
        // In the first case unit 4090 was 'a' before the save. It compares equal only because the
        // save ended the list in memory as well.
        EXPECT_EQ(std::memcmp(units, names, stored->data.size()), 0) << "the list is what was stored";
    }
}

TEST_F(Store, NamesReadBack) {
    SetNames({L"Hub", L"Tempo", L"Last"});
    ASSERT_TRUE(SaveToRegistry(&settings, L"A1"));
    // Replaces the list in memory, so the labels found below can only come from the registry.
    SetNames({L"other"});
    LoadFromRegistry(&settings, L"A1");
    EXPECT_EQ(NamesList(), (std::vector<std::wstring>{L"Hub", L"Tempo", L"Last"}));
}

TEST_F(Store, LookupWithoutStoredNamesKeepsTheList) {
    SetNames({L"kept"});
    EXPECT_FALSE(LoadFromRegistry(&settings, L"A1")) << "no key";
    // Creates the key under another device's name, so the second lookup fails on the value and no
    // longer on the key.
    SaveToRegistry(&settings, L"B2");
    EXPECT_FALSE(LoadFromRegistry(&settings, L"A1")) << "no value of that name";
    EXPECT_EQ(NamesList(), std::vector<std::wstring>{L"kept"});
}

TEST_F(Store, StoredNamesOfOddShape) {
    struct Case {
        const char* what;
        std::vector<BYTE> stored;
        std::vector<std::wstring> labels;
        DWORD type = REG_MULTI_SZ;
    };
    // Copies exactly the units given and adds no terminator. The texts below pass their length
    // explicitly, since a plain literal would end at its first embedded zero.
    auto units = [](const std::wstring& text) {
        const BYTE* b = reinterpret_cast<const BYTE*>(text.data());
        return std::vector<BYTE>(b, b + text.size() * 2);
    };
    // One unit more than the 8192 bytes of the buffer. The Q would show up as a label if any of it
    // were read.
    std::vector<BYTE> tooLarge(8194, 0);
    tooLarge[0] = 'Q';
    std::vector<BYTE> whole(8192, 0);
    // Sets only the low byte of each unit, which makes every unit L'w' and leaves no zero unit
    // anywhere.
    for (size_t i = 0; i < whole.size(); i += 2) whole[i] = 'w';
    const Case cases[] = {
        {"no empty string at the end: the labels end with the data",
         units(std::wstring(L"Hub\0Te", 6)),
         {L"Hub", L"Te"}},
        {"an odd byte at the end is no unit",
         [&] {
             auto b = units(std::wstring(L"Hub\0", 4));
             b.push_back('X');
             return b;
         }(),
         {L"Hub"}},
        {"an empty value is an empty list", {}, {}},
        {"a REG_SZ text is one label", units(std::wstring(L"Solo\0", 5)), {L"Solo"}, REG_SZ},
        {"larger than the buffer: the list stays as it was",
         tooLarge,
         {L"earlier", L"list", L"of", L"labels"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Longer than the lists that get loaded, so labels left over from before would show up
        // after the new ones.
        SetNames({L"earlier", L"list", L"of", L"labels"});
        WriteValue(L"Dev", c.type, c.stored.data(), DWORD(c.stored.size()));
        // Makes sure the value carries the intended type before the load is judged.
        ASSERT_EQ(ReadValue(L"Dev")->type, c.type);
        LoadFromRegistry(&settings, L"Dev");
        EXPECT_EQ(NamesList(), c.labels);
    }
    // Exactly the buffer without an empty string is read unchanged: all 8192 bytes.
    SetNames({L"earlier"});
    // Binary, since the registry itself would add an end to an unterminated multi-string.
    WriteValue(L"Dev", REG_BINARY, whole.data(), DWORD(whole.size()));
    LoadFromRegistry(&settings, L"Dev");
    // Compared as raw bytes, because without a zero unit there is no end at which to split the
    // list into labels.
    EXPECT_EQ(std::memcmp(names, whole.data(), 8192), 0);
}

TEST_F(Store, DeviceNamedConfigNeverTouchesTheRecord) {
    Settings record = {};
    record.port = 5;
    record.left = -8;
    ASSERT_TRUE(SaveToRegistry(&record, nullptr));
    auto before = ReadValue(L"config");
    ASSERT_TRUE(before);
    // Value names in the registry ignore case, so each of these spellings means the record itself.
    // Saving labels under one of them would overwrite the window placement and the port.
    for (const wchar_t* name : {L"config", L"CONFIG", L"Config", L"cOnFiG"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        SetNames({L"Hub", L"Tempo"});
        EXPECT_FALSE(SaveToRegistry(&settings, name));
        EXPECT_EQ(ReadValue(L"config")->data, before->data);
        EXPECT_EQ(ReadValue(L"config")->type, DWORD(REG_BINARY));
        EXPECT_FALSE(LoadFromRegistry(&settings, name));
        EXPECT_EQ(NamesList(), (std::vector<std::wstring>{L"Hub", L"Tempo"}))
            << "the record is not read as labels";
    }
    // Names that merely resemble it are device names like any other.
    for (const wchar_t* name : {L"config1", L"confi", L"Xconfig"}) {
        SetNames({L"Hub"});
        EXPECT_TRUE(SaveToRegistry(&settings, name));
        ASSERT_TRUE(ReadValue(name));
    }
    // The saves under similar names must not have changed the record either.
    EXPECT_EQ(ReadValue(L"config")->data, before->data);
}

TEST_F(Store, EmptyNameIsNotTheKeysDefaultValue) {
    Settings record = {};
    ASSERT_TRUE(SaveToRegistry(&record, nullptr));
    SetNames({L"Hub"});
    // An empty value name means the key's default value, so saving under it would replace the
    // key's text with the labels.
    EXPECT_FALSE(SaveToRegistry(&settings, L""));
    EXPECT_EQ(support::DefaultText(L"Software\\brv\\Quarn"), std::wstring(L"Linearachsen-Steuerung"));
    EXPECT_FALSE(LoadFromRegistry(&settings, L""));
    EXPECT_EQ(NamesList(), std::vector<std::wstring>{L"Hub"});
}

TEST(Placement, RectangleKeepsTheLowSixteenBitsAndComesBackSignExtended) {
    Settings record = {};
    // 70000 - 65536 = 4464, and 65535 is 0xFFFF, which reads as -1 in 16 signed bits. -8 and
    // -32768 fit and come back unchanged, so only coordinates from -32768 to 32767 survive the
    // round trip.
    RECT in = {-8, 70000, 65535, -32768};
    PlacementToSettings(&record, &in);
    EXPECT_EQ(record.left, -8);
    EXPECT_EQ(record.top, int16_t(70000 & 0xFFFF));
    EXPECT_EQ(record.right, -1);
    EXPECT_EQ(record.bottom, -32768);
    RECT out = {};
    SettingsToRect(&record, &out);
    EXPECT_EQ(out.left, -8);
    EXPECT_EQ(out.top, 4464);
    EXPECT_EQ(out.right, -1);
    EXPECT_EQ(out.bottom, -32768);
}

} // namespace
