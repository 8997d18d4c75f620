#pragma once

// What a run's exit status tells a lab's scheduler.

namespace kez::hardware_e2e {

enum class ExitStatus : int {
  Passed = 0,
  ResultDiffers = 1,  // the card answered and a word differs from the expected one
  Usage = 2,          // bad argument, variable, file or work directory
  Build = 3,          // a kernel build, the packaging or the runtime refused the application
  Device = 4,         // the device failed: open, load, timeout, a run that never completes
};

}  // namespace kez::hardware_e2e
