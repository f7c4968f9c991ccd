// The entries of one log file, newest first. The pages only read.
#pragma once

#include "app/database/log_store.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

Page* dnsLogFilePage(const LogFileEntry& file);
Page* proxyLogFilePage(LogStore& store, const LogFileEntry& file);
Page* vpnLogFilePage(LogStore& store, const LogFileEntry& file);

}  // namespace kestrune::app
