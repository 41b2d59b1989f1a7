// Writes a new system description as an upload item. It sits above the
// data-directory caches because it needs the description writer of the
// collection engine.
#pragma once

// Unless force is true, asks the disk gate first. Writes the description
// into a hidden ".sys.json" file and exposes it; with force the new file
// first becomes the active description and its copy "tavrix-0.sys.json" is
// exposed as well. A file that could not be written completely is removed,
// never exposed. True when the description was exposed.
bool qv_data_create_system_file(bool force);
