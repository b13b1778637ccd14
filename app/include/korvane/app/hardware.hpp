#pragma once
// (temporary until the backends are passed explicitly everywhere)
#include <memory>
#include "korvane/hw/usb.hpp"
namespace korvane::app {
struct Hardware {
    std::shared_ptr<usb::Backend> usb;
};
}  // namespace korvane::app
