// The common frame of a fault scenario: a clean registry, the simulated devices on the far ends
// of both cables, the handles and threads counted before the dialog comes up, and after it has
// closed the checks that hold for every scenario (see harness.h).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults/harness.h"
#include "sim/sim.h"

namespace faults {

// Warning beeps since the suite started (MessageBeep is replaced by a counter for the suite).
int Beeps();

// A profile whose rows are easy to check: see sim::ShapedProfile.
inline sim::Profile Shaped(const std::string& name, int p8, int p16, int v8, int v16) {
    return sim::ShapedProfile(name, p8, p16, v8, v16);
}

// The texts the tables must show for a shaped profile once it is polled.
std::vector<std::wstring> ShapedMinimums(int p8, int p16);
std::vector<std::wstring> ShapedMaximums(int p8, int p16);
std::vector<std::wstring> ShapedParamValues(int p8, int p16);
std::vector<std::wstring> ShapedLiveValues(int v8, int v16);
std::vector<std::wstring> Numbered(int rows);

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts a device on COM21 (cable of COM1) or COM22 (COM2).
    sim::Device& StartDevice(const std::wstring& port, const sim::Profile& profile,
                             const sim::Faults& faults = sim::Faults{});
    // Counts handles and threads (SetUp does, before any device is started).
    void Baseline();
    // Closes the dialog (timing the stop), checks the end of its last connection, destroys the
    // dialog, checks the record; then stops the devices and checks the process's resources.
    // The devices go first because their own locks open handles of their own when contended.
    void Finish(std::unique_ptr<WatchedDialog>& program, const std::string& what,
                const std::function<void()>& releaseOthers = nullptr);
    // Waits, pumping, until the device has seen n requests.
    bool PumpUntilRequests(sim::Device& device, size_t n, int timeoutMs);

    std::vector<std::unique_ptr<sim::Device>> devices_;
    support::Resources before_;
    int beepsBefore_ = 0;
};

// True when the tables show a polled connection: every value row's cell has a text.
bool Polled(const WatchedDialog& program);

} // namespace faults
