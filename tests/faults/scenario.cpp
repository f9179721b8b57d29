/*
 * Frames each fault scenario between a resource baseline and a comparison with it. SetUp warms the
 * process up, clears the cables and the registry and measures last; the test then starts its
 * devices and dialog, and Finish closes both and compares. TearDown also runs after a test that
 * stopped early, so it stops whatever devices are still in devices_.
 */
#include "faults/scenario.h"

#include <windows.h>
#include <commctrl.h>

#include <memory>

#include "support/beeps.h"
#include "support/ports.h"
#include "support/registry.h"

namespace faults {

namespace {

// Null outside the span between the environment's SetUp and TearDown; Beeps() then returns 0.
std::unique_ptr<support::BeepCounter> beeps;

// Counts the program's warning beeps instead of sounding them, for the whole run.
class CountBeeps : public ::testing::Environment {
  public:
    void SetUp() override {
        beeps = std::make_unique<support::BeepCounter>();
        ASSERT_TRUE(beeps->Installed()) << "MessageBeep is not imported";
    }
    void TearDown() override { beeps.reset(); }
};
// Registers during static initialization, before the tests run; googletest owns the object and
// deletes it.
[[maybe_unused]] const auto* countBeeps = ::testing::AddGlobalTestEnvironment(new CountBeeps);

bool warmedUp = false;

// The first dialog, connection and registry access of the process load libraries and open
// handles that stay for the process's life; one run before any count keeps them out of it.
void WarmUp() {
    if (warmedUp) return;
    // Set before the work, so a warm-up that fails is not tried again by the next test.
    warmedUp = true;
    support::ResetRegistry();
    sim::Device device(sim::DefaultProfile());
    if (!device.Start(L"COM21")) return;
    {
        // This scope destroys the dialog while its device still runs, and before the final reset,
        // which removes what closing has saved.
        WatchedDialog program;
        PumpUntil([&] { return Polled(program); }, 5000);
        program.ChangePort(1);
        PumpFor(100);
    }
    device.Stop();
    support::ResetRegistry();
}

} // namespace

int Beeps() {
    return beeps ? beeps->Count() : 0;
}

static std::vector<std::wstring> Decimal(std::vector<int> numbers) {
    std::vector<std::wstring> texts;
    for (int n : numbers) texts.push_back(std::to_wstring(n));
    return texts;
}

std::vector<std::wstring> ShapedMinimums(int p8, int p16) {
    std::vector<int> numbers;
    // Numbering runs on through both counts: for p8 = 2 and p16 = 1 the minimums are 0, 1, 2, the
    // maximums 1, 2, 3 and the values 2, 3, 4.
    for (int r = 0; r < p8 + p16; ++r) numbers.push_back(r);
    return Decimal(numbers);
}

std::vector<std::wstring> ShapedMaximums(int p8, int p16) {
    std::vector<int> numbers;
    for (int r = 0; r < p8 + p16; ++r) numbers.push_back(r + 1);
    return Decimal(numbers);
}

std::vector<std::wstring> ShapedParamValues(int p8, int p16) {
    std::vector<int> numbers;
    for (int r = 0; r < p8 + p16; ++r) numbers.push_back(r + 2);
    return Decimal(numbers);
}

std::vector<std::wstring> ShapedLiveValues(int v8, int v16) {
    std::vector<int> numbers;
    // The start is hexadecimal but the texts are decimal: v8 = 2 and v16 = 1 give "16", "17",
    // "18".
    for (int r = 0; r < v8 + v16; ++r) numbers.push_back(0x10 + r);
    return Decimal(numbers);
}

std::vector<std::wstring> Numbered(int rows) {
    std::vector<int> numbers;
    for (int r = 1; r <= rows; ++r) numbers.push_back(r);
    return Decimal(numbers);
}

void FaultTest::SetUp() {
    WarmUp();
    // A new scenario begins with empty queues on the program's ends of both cables. The pause
    // waits out an answer the last scenario's device was still sending when it was stopped.
    Sleep(50);
    support::EmptyCableQueues();
    support::ResetRegistry();
    beepsBefore_ = Beeps();
    Baseline();
}

void FaultTest::TearDown() {
    CheckStopTimes(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (auto& device : devices_) device->Stop();
    devices_.clear();
    support::ResetRegistry();
}

sim::Device& FaultTest::StartDevice(const std::wstring& port, const sim::Profile& profile,
                                    const sim::Faults& faults) {
    // Held by pointer, so a reference returned earlier stays valid when the vector grows.
    devices_.push_back(std::make_unique<sim::Device>(profile));
    sim::Device& device = *devices_.back();
    // Set before Start, so the faults already apply to the first request.
    device.SetFaults(faults);
    EXPECT_TRUE(device.Start(port)) << "the simulator cannot open its end of the cable";
    return device;
}

void FaultTest::Baseline() {
    before_ = support::MeasureResources();
    // A count that read nothing would let every leak pass.
    EXPECT_GT(before_.handles, 0) << "the handle table could not be read";
    EXPECT_GT(before_.threads, 0) << "the threads could not be counted";
    // "?" collects handles of unreadable type; a few are accepted, but not all of them.
    auto unknown = before_.types.find("?");
    EXPECT_TRUE(unknown == before_.types.end() || unknown->second < before_.handles)
        << "no handle's type could be read";
}

void FaultTest::Finish(std::unique_ptr<WatchedDialog>& program, const std::string& what,
                       const std::function<void()>& releaseOthers) {
    if (!program) return;
    // A test may have closed the dialog and noted the time itself.
    if (!program->closed()) {
        double ms = program->Close();
        NoteStop(what + " (close)", ms);
    }
    CheckLastEnd(*program, what + " (close)");
    program.reset();
    std::optional<support::StoredValue> record = support::ReadValue(L"config");
    // Ends Finish here on failure, since the lines below dereference the record; TearDown then
    // stops the devices.
    ASSERT_TRUE(record.has_value()) << what << ": closing saved no record";
    EXPECT_EQ(record->type, DWORD(REG_BINARY)) << what;
    EXPECT_EQ(record->data.size(), size_t(18)) << what;
    CheckGuards(what + " (after close)");
    for (auto& device : devices_) device->Stop();
    devices_.clear();
    // Has to run before the comparison, or whatever the test itself still holds would count as
    // leaked.
    if (releaseOthers) releaseOthers();
    support::ExpectResourcesBack(before_, what);
}

bool FaultTest::PumpUntilRequests(sim::Device& device, size_t n, int timeoutMs) {
    // Compares the whole log's length, so n includes requests seen before this call.
    return PumpUntil([&] { return device.Log().size() >= n; }, timeoutMs);
}

bool Polled(const WatchedDialog& program) {
    std::vector<std::wstring> values = ColumnTexts(program.Values(), 1);
    // Without this, a table that has no rows yet would pass the loop and count as polled.
    if (values.empty()) return false;
    for (const auto& text : values)
        if (text.empty()) return false;
    return true;
}

} // namespace faults
