#pragma once
// Tablet pairing as the command line and the settings ask for it.

#include <memory>

#include "entry/options.h"
#include "pairing/pairing.h"
#include "settings/settings.h"

namespace zolt {

// The pairing of this run: on unless -no-pairing or the setting turns it off (then a
// warning is logged); line clients from other devices as -allow-unpaired-lines or the
// setting say; with -forget-tablets the list is emptied first. The list lives beside the
// settings file (in memory only when there is no configuration folder).
std::shared_ptr<Pairing> setUpPairing(const Options& options, const userSettings& settings,
                                      const settingsPlace& place = {});

}  // namespace zolt
