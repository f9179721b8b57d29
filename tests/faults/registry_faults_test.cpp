// Bad data in the program's registry key, met through the real dialog and a connection to the
// simulator: the settings record of every wrong size and type, names values of odd shapes,
// device names that collide with the record or hold unusual units, and a key that cannot be
// opened or created. Every scenario also gets the checks of FaultTest::Finish.
//
// The scenarios and what each must hold: the table in tests/faults/README.md.
#include <windows.h>
#include <commctrl.h>

#include "faults/guard.h"
#include "faults/scenario.h"
#include "store/records.h"
#include "support/dialog.h"

namespace faults {
namespace {

TEST(Guards, SeeAWritePastSettingsAndCloseThePageAfterNames) {
    ASSERT_TRUE(guard::SymbolsInside()) << "the program's records are not the guarded ones";
    guard::Arm();
    ASSERT_EQ(guard::Damage(), "");
    EXPECT_TRUE(guard::PageClosed());
    MEMORY_BASIC_INFORMATION info = {};
    ASSERT_TRUE(VirtualQuery(guard::After(names, sizeof names), &info, sizeof info));
    EXPECT_EQ(info.Protect, DWORD(PAGE_NOACCESS)) << "the unit after names can be touched";
    *guard::After(&settings, sizeof settings) = 0;
    EXPECT_NE(guard::Damage(), "");
    guard::Arm();
    *guard::After(&dialogWindow, sizeof dialogWindow) = 0;
    EXPECT_NE(guard::Damage(), "");
    guard::Arm();
}

// Writes a value of exactly these bytes. The registry adds a terminator to a string value whose
// last unit is not 0 when the unit after the data is 0, so the data is followed by one that is not.
// False when the value stored is not of that size. (A result rather than assertions inside: the
// first ASSERT_NO_FATAL_FAILURE of a thread starts a thread of GoogleTest's own, which the leak
// check would count.)
bool WriteExactly(const wchar_t* name, DWORD type, const std::vector<BYTE>& bytes) {
    std::vector<BYTE> data = bytes;
    data.push_back(0xFF);
    data.push_back(0xFF);
    support::WriteValue(name, type, data.data(), DWORD(bytes.size()));
    std::optional<support::StoredValue> stored = support::ReadValue(name);
    return stored && stored->data.size() == bytes.size();
}

using support::SetLabel;

// ---- the settings record ----

struct RecordCase {
    const char* what;
    DWORD type;
    DWORD size;
    int port; // the port index the first connection must use
};

class RecordValues : public FaultTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordValues, UseOnlyWhatTheyHold) {
    const RecordCase& c = GetParam();
    sim::Device& com1 = StartDevice(L"COM21", Shaped("Eins", 1, 0, 1, 0));
    sim::Device& com2 = StartDevice(L"COM22", Shaped("Zwei", 1, 0, 1, 0));
    // A sane record naming COM2, then bytes that belong to no record.
    Settings record = {};
    record.left = 40, record.top = 30, record.right = 640, record.bottom = 560;
    record.showCmd = SW_SHOWNORMAL;
    record.port = 1;
    record.splitter = 0;
    std::vector<BYTE> data(c.size, 0x5A);
    memcpy(data.data(), &record, std::min<size_t>(c.size, sizeof record));
    ASSERT_TRUE(WriteExactly(L"config", c.type, data)) << "the registry changed the value's size";
    auto program = std::make_unique<WatchedDialog>();
    sim::Device& used = c.port == 1 ? com2 : com1;
    sim::Device& unused = c.port == 1 ? com1 : com2;
    EXPECT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << c.what;
    EXPECT_FALSE(used.Log().empty()) << c.what << ": COM" << c.port + 1 << " was not used";
    EXPECT_TRUE(unused.Log().empty()) << c.what << ": the wrong port was used";
    CheckGuards(c.what);
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(Registry, RecordValues,
                         ::testing::Values(RecordCase{"config of 0 bytes", REG_BINARY, 0, 0},
                                           RecordCase{"config of 9 bytes", REG_BINARY, 9, 0},
                                           RecordCase{"config of 17 bytes", REG_BINARY, 17, 1},
                                           RecordCase{"config of 18 bytes", REG_BINARY, 18, 1},
                                           RecordCase{"config of 19 bytes", REG_BINARY, 19, 0},
                                           RecordCase{"config of 4096 bytes", REG_BINARY, 4096, 0},
                                           RecordCase{"config as REG_SZ of 18 bytes", REG_SZ, 18, 1},
                                           RecordCase{"config as REG_DWORD", REG_DWORD, 4, 0}));

// ---- stored names ----

std::wstring Padded(const std::wstring& start, size_t length, wchar_t fill) {
    std::wstring text = start;
    text.resize(length, fill);
    return text;
}

// 63 whole labels of 63 units each, then one of 64 units with no terminator: 4,096 units.
std::wstring FullUnterminated() {
    std::wstring units;
    for (int i = 0; i < 63; ++i) {
        units += Padded(L"Label " + std::to_wstring(i) + L" ", 63, L'x');
        units += L'\0';
    }
    units += Padded(L"Cut ", 64, L'y');
    return units;
}

std::vector<std::wstring> FullLabels(int from, int count) {
    std::vector<std::wstring> labels;
    for (int i = from; i < from + count; ++i)
        labels.push_back(Padded(L"Label " + std::to_wstring(i) + L" ", 63, L'x'));
    return labels;
}

std::vector<std::wstring> Join(std::vector<std::wstring> a, const std::vector<std::wstring>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::wstring> NumberedFrom(int first, int last) {
    std::vector<std::wstring> labels;
    for (int n = first; n <= last; ++n) labels.push_back(std::to_wstring(n));
    return labels;
}

struct NamesCase {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    int p8, v8; // the device's rows, all one-byte items
    std::vector<std::wstring> params, values;
};

std::vector<BYTE> Bytes(const std::wstring& units) {
    const BYTE* at = reinterpret_cast<const BYTE*>(units.data());
    return std::vector<BYTE>(at, at + units.size() * sizeof(wchar_t));
}

std::vector<NamesCase> NamesCases() {
    const std::wstring hub = L"Hub";
    std::wstring tooLong = Padded(std::wstring(L"Hub\0Tempo\0", 10), 4097, L'z');
    std::vector<BYTE> dword = {'A', 0, 'B', 0};
    return {
        {"names unterminated and short",
         REG_MULTI_SZ,
         Bytes(std::wstring(L"Hub\0Tem", 7)),
         4,
         3,
         {L"Hub", L"Tem", L"3", L"4"},
         Numbered(3)},
        {"names unterminated, exactly 8192 bytes", REG_MULTI_SZ, Bytes(FullUnterminated()), 40, 30,
         FullLabels(0, 40), Join(FullLabels(40, 23), NumberedFrom(24, 30))},
        {"names longer than 8192 bytes", REG_MULTI_SZ, Bytes(tooLong), 4, 3, Numbered(4), Numbered(3)},
        {"names with empty strings inside",
         REG_MULTI_SZ,
         Bytes(std::wstring(L"Hub\0\0Tempo\0\0", 12)),
         4,
         3,
         {L"Hub", L"2", L"3", L"4"},
         Numbered(3)},
        {"names as REG_SZ", REG_SZ, Bytes(std::wstring(L"Hub\0", 4)), 2, 1, {L"Hub", L"2"}, Numbered(1)},
        {"names as REG_DWORD", REG_DWORD, dword, 2, 1, {L"AB", L"2"}, Numbered(1)},
    };
}

class NamesValues : public FaultTest, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(NamesValues, GiveOnlyWholeLabels) {
    const NamesCase& c = GetParam();
    StartDevice(L"COM21", Shaped("Namen", c.p8, 0, c.v8, 0));
    ASSERT_TRUE(WriteExactly(L"Namen", c.type, c.data)) << "the registry changed the value's size";
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 10000)) << c.what;
    EXPECT_EQ(ColumnTexts(program->Parameters(), 0), c.params) << c.what;
    EXPECT_EQ(ColumnTexts(program->Values(), 0), c.values) << c.what;
    CheckGuards(c.what);
    // The end of the connection stores what the tables show, as a proper list.
    NoteStop(c.what, program->ChangePort(1));
    CheckLastEnd(*program, c.what);
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(Registry, NamesValues, ::testing::ValuesIn(NamesCases()));

struct FullCase {
    const char* what;
    std::vector<size_t> lengths; // label length per row, parameters then values
    size_t kept;                 // labels stored, of the 70 rows
};

class FullList : public FaultTest, public ::testing::WithParamInterface<FullCase> {};

// Labels typed into the tables that add up to more than the list holds.
TEST_P(FullList, StoresTheLeadingWholeLabels) {
    const FullCase& c = GetParam();
    StartDevice(L"COM21", Shaped("Voll", 40, 0, 30, 0));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 10000)) << c.what;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
        HWND table = i < 40 ? program->Parameters() : program->Values();
        int row = int(i < 40 ? i : i - 40);
        SetLabel(table, row, Padded(L"Zeile " + std::to_wstring(i) + L" ", c.lengths[i], L'#'));
    }
    NoteStop(c.what, program->ChangePort(1));
    CheckLastEnd(*program, c.what);
    std::optional<support::StoredValue> stored = support::ReadValue(L"Voll");
    ASSERT_TRUE(stored.has_value());
    std::vector<std::wstring> labels;
    ASSERT_TRUE(ParseMultiString(stored->data, &labels)) << c.what;
    EXPECT_EQ(labels.size(), c.kept) << c.what << ": labels stored";
    // Back to the device: the stored labels come back in their rows, the rest numbered.
    NoteStop(c.what, program->ChangePort(0));
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 10000)) << c.what;
    std::vector<std::wstring> shown =
        Join(ColumnTexts(program->Parameters(), 0), ColumnTexts(program->Values(), 0));
    for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(shown[i], labels[i]) << c.what << ", row " << i;
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, FullList,
    // The list holds 4,095 units and its end; a typed label must leave one unit of it free.
    ::testing::Values(FullCase{"tables holding more than the list", std::vector<size_t>(70, 63), 63},
                      FullCase{"a label longer than the whole list", {5000}, 0},
                      FullCase{"a label that just fills the list", {4094}, 0},
                      // The numbered label "3" after them would take the unit to be left free.
                      FullCase{"labels that end one unit short of the end", {4000, 91}, 2},
                      // With the 69 numbered labels after it (190 units), the list would need
                      // the 4,096 units exactly: the last one, "30", is dropped.
                      FullCase{"labels that need the whole list", {3904}, 69},
                      FullCase{"labels that need all but one unit of the list", {3903}, 70}));

// ---- device names ----

struct DeviceNameCase {
    const char* what;
    std::string units; // the name transfer, 0..255 each
    std::wstring shown;
};

// Exactly 30 units, the longest name the transfer carries.
std::string Thirty(std::string units) {
    units.resize(30, '.');
    return units;
}

std::vector<DeviceNameCase> DeviceNameCases() {
    std::string backslashes = Thirty("Achse\\links\\oben\\Motor\\Nr\\007\\");
    std::string latin = Thirty("Gr\xF6\xDF"
                               "e \xC4\xD6\xDC \xE9\xF1\xE7 \xA7\xB0\xB5 \x80\x9F\xFF\xA0 Ende");
    std::string control = Thirty(std::string("A\x01"
                                             "B\x1F"
                                             "C\x7F"
                                             "D\x09"
                                             "E\x0A"
                                             "F\x0D"
                                             "G",
                                             13) +
                                 "-Steuerung");
    std::string lengthFirst = Thirty("\x05"
                                     "Hallo Welt, hier bin ich");
    std::string lengthTooBig = Thirty("\x1F"
                                      "Kein Schnitt hier");
    return {
        {"device name with backslashes", backslashes, Widen(backslashes)},
        {"device name with non-ASCII units", latin, Widen(latin)},
        {"device name with units below 32", control, Widen(control)},
        {"device name led by a length unit", lengthFirst, Widen(lengthFirst.substr(0, 6))},
        {"device name led by a unit too large to cut", lengthTooBig, Widen(lengthTooBig)},
    };
}

class DeviceNames : public FaultTest, public ::testing::WithParamInterface<DeviceNameCase> {};

TEST_P(DeviceNames, KeepTheirLabels) {
    const DeviceNameCase& c = GetParam();
    sim::Profile profile = Shaped(c.units, 2, 0, 1, 0);
    StartDevice(L"COM21", profile);
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << c.what;
    EXPECT_EQ(support::DeviceName(), c.shown) << c.what;
    SetLabel(program->Parameters(), 0, L"Erste");
    NoteStop(c.what, program->ChangePort(1));
    CheckLastEnd(*program, c.what);
    std::optional<support::StoredValue> stored = support::ReadValue(c.shown.c_str());
    EXPECT_TRUE(stored.has_value()) << c.what << ": nothing stored under the name";
    NoteStop(c.what, program->ChangePort(0));
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << c.what;
    EXPECT_EQ(ColumnTexts(program->Parameters(), 0), (std::vector<std::wstring>{L"Erste", L"2"})) << c.what;
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(Registry, DeviceNames, ::testing::ValuesIn(DeviceNameCases()));

class RecordNamedDevice : public FaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RecordNamedDevice, NeitherReadsNorReplacesTheRecord) {
    const std::string name = GetParam();
    StartDevice(L"COM21", Shaped(name, 2, 0, 1, 0));
    // A record whose bytes would make labels if they were read as a list.
    Settings record = {};
    record.left = 50, record.top = 40, record.right = 650, record.bottom = 560;
    record.showCmd = SW_SHOWNORMAL;
    for (auto& width : record.paramWidths) width = 60;
    for (auto& width : record.valueWidths) width = 60;
    support::WriteValue(L"config", REG_BINARY, &record, sizeof record);
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << name;
    EXPECT_EQ(support::DeviceName(), Widen(name));
    EXPECT_EQ(ColumnTexts(program->Parameters(), 0), Numbered(2))
        << name << ": the record was read as labels";
    SetLabel(program->Parameters(), 0, L"Etikett");
    NoteStop(name, program->ChangePort(1));
    CheckLastEnd(*program, name);
    std::optional<support::StoredValue> now = support::ReadValue(L"config");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->type, DWORD(REG_BINARY)) << name << ": the record was replaced by labels";
    EXPECT_EQ(now->data,
              std::vector<BYTE>(reinterpret_cast<BYTE*>(&record), reinterpret_cast<BYTE*>(&record + 1)));
    Finish(program, "device named " + name);
}

INSTANTIATE_TEST_SUITE_P(Registry, RecordNamedDevice, ::testing::Values("config", "CONFIG", "Config"));

// ---- keys that cannot be opened or created ----

struct BlockedKeyCase {
    const char* what;
    // Lays the obstacle; returns false when this registry does not let it be laid.
    bool (*block)();
};

// A volatile maker key: a non-volatile product key cannot be created below it.
bool VolatileMakerKey() {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\brv", 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The maker key as a registry link to a path outside the registry: opening it fails, and so
// does creating it or anything below it (tried: ERROR_PATH_NOT_FOUND for both under Wine).
bool MakerKeyLinkedToNowhere() {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\brv", 0, nullptr,
                        REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE, KEY_ALL_ACCESS | KEY_CREATE_LINK,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    static const wchar_t target[] = L"\\Nowhere\\AtAll";
    LONG status = RegSetValueExW(key, L"SymbolicLinkValue", 0, REG_LINK,
                                 reinterpret_cast<const BYTE*>(target), sizeof target - sizeof(wchar_t));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// True when the program's routines could neither read nor write below the key now.
bool ProductKeyBlocked() {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\brv\\Quarn", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return false;
    }
    return true;
}

// Removes a link at Software\brv, then the keys below it.
void Unblock() {
    HKEY link;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\brv", REG_OPTION_OPEN_LINK, DELETE | KEY_QUERY_VALUE,
                      &link) == ERROR_SUCCESS) {
        using DeleteKey = LONG(WINAPI*)(HANDLE);
        auto deleteKey = reinterpret_cast<DeleteKey>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDeleteKey")));
        DWORD type = 0;
        // Only a link has this value; a plain key is left to the deletion below.
        if (deleteKey &&
            RegQueryValueExW(link, L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
            type == REG_LINK)
            deleteKey(link);
        RegCloseKey(link);
    }
    support::ResetRegistry();
}

class BlockedKeys : public FaultTest, public ::testing::WithParamInterface<BlockedKeyCase> {
  protected:
    void TearDown() override {
        Unblock();
        FaultTest::TearDown();
    }
};

TEST_P(BlockedKeys, LeaveTheProgramOnItsDefaults) {
    const BlockedKeyCase& c = GetParam();
    ASSERT_TRUE(c.block()) << c.what << ": the obstacle could not be laid";
    ASSERT_TRUE(ProductKeyBlocked()) << c.what << ": the obstacle does not block the product key";
    // The handles the test's own key work opened are gone; count from here.
    Baseline();
    StartDevice(L"COM21", Shaped("Gesperrt", 2, 0, 1, 0));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << c.what;
    SetLabel(program->Parameters(), 0, L"Nirgends");
    NoteStop(c.what, program->ChangePort(1));
    CheckGuards(c.what);
    NoteStop(c.what, program->ChangePort(0));
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << c.what;
    EXPECT_EQ(ColumnTexts(program->Parameters(), 0), (std::vector<std::wstring>{L"Nirgends", L"2"}))
        << c.what << ": the labels of the last connection stay in the list";
    double ms = program->Close();
    NoteStop(c.what + std::string(" (close)"), ms);
    program.reset();
    EXPECT_TRUE(ProductKeyBlocked()) << c.what;
    CheckGuards(c.what);
    for (auto& device : devices_) device->Stop();
    devices_.clear();
    support::ExpectResourcesBack(before_, c.what);
}

INSTANTIATE_TEST_SUITE_P(Registry, BlockedKeys,
                         ::testing::Values(BlockedKeyCase{"volatile maker key", VolatileMakerKey},
                                           BlockedKeyCase{"maker key linked to nowhere",
                                                          MakerKeyLinkedToNowhere}));

} // namespace
} // namespace faults
