#pragma once
#include "korvane/client/usb.hpp"
