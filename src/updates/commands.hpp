#pragma once
// Command bodies of the update flow, for the command table.
#include "updates/update_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_install.hpp"
#include "updates/update_state.hpp"
