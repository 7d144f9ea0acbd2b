#pragma once
// Hosting panels from the online catalog from the main window: the community panels window,
// the reload of the last catalog panel at the automatic start, and a catalog panel opened
// again with a new key-mapping file. Uploads start here too.

#include <string>

#include "bundle/source.h"
#include "core/error.h"
#include "gui/main_window.h"

namespace zolt {

// Sets the window's community panels, upload, catalog start and catalog reopen hooks.
void installCatalogFlows(MainWindow& w);

// Marks hosting as started and queues the community panels window. Any thread.
void askForPanel(MainWindow& w);

// Runs the community panels window; shows the QR code after a panel was hosted. UI thread.
void openCatalog(MainWindow& w);

// The automatic start for a remembered catalog panel: download, open, ask about its run
// entries, host. Background thread.
void catalogReload(MainWindow& w, const std::string& zip);

// Downloads a catalog panel and opens it; the downloaded zip is deleted whatever the result.
Result<macroSource> openCatalogPanel(const sourceOpener& open, const std::string& macroFile,
                                     const std::string& zip, bool dry);

// The hosted panel opened again with `macroFile`: a local zip from this PC, else the catalog
// panel downloaded again.
Result<macroSource> openHostedSource(const sourceOpener& open, const std::string& macroFile,
                                     const std::string& localZip, const std::string& catalogZip,
                                     bool dry);

}  // namespace zolt
