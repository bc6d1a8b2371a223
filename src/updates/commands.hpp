#pragma once
// Command bodies of the update flow, for the command table.
#include "updates/update_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_install.hpp"
#include "updates/update_state.hpp"

#define NALVO_UPDATE_STATUS_BODY &::nalvo::update_status_command
#define NALVO_UPDATE_CHECK_BODY &::nalvo::update_check_command
#define NALVO_UPDATE_DOWNLOAD_BODY &::nalvo::spawn_update_download
#define NALVO_UPDATE_RESTART_BODY &::nalvo::spawn_update_restart
#define NALVO_UPDATE_PREPARED_BODY &::nalvo::update_prepared_command
