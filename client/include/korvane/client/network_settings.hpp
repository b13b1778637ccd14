#pragma once
#include "korvane/client/network.hpp"
