// What nearly every page needs. Lists, indicators, empty states, files and pickers have their own
// headers.
#pragma once

#include "app/l10n/app_strings.h"
#include "app/models/usage_events.h"
#include "app/ui_kit/alerts.h"
#include "app/ui_kit/choice_page.h"
#include "app/ui_kit/hud.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/option_sheet.h"
#include "app/ui_kit/table_page.h"
