// Replaces one imported function of this executable for the lifetime of the hook, by patching
// its import address table: the program's code calls through it, so a test can count calls
// (MessageBeep) without any change to the program.
#pragma once

namespace support {

class ImportHook {
  public:
    // dll e.g. "user32.dll" (letter case ignored), function e.g. "MessageBeep".
    ImportHook(const char* dll, const char* function, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;
    bool Installed() const { return slot_ != nullptr; }
    void* Original() const { return original_; }

  private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

} // namespace support
