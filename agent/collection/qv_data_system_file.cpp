/*
 * Writes the host's system description with the collection engine's writer into a file named by
 * qv_buildSystemFileName, then exposes it for upload and counts it in g_new_upload_files.
 */
#include "qv_data_system_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_utils.h"
#include "qv_config.h"
#include "qv_data_cache.h"
#include "qv_data_names.h"
#include "qv_disk_gate.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_system_file.h"

bool qv_data_create_system_file(bool force) {
  qv_config_ptr cfg = qv_config.get();
  // With force the disk gate is not asked.
  if (!force && !agent_utils::qv_should_create_data(cfg->DiskSpacePruneOld)) return false;
  char path[QV_DATA_NAME_SIZE];
  if (!agent_utils::qv_buildSystemFileName(path, cfg->DataDir)) {
    qv_log(QV_LOG_ERR, 0, "could not create system filename");
    return false;
  }
  jsonOutFile *jout = qv_openJsonOutfile(path);
  if (!jout) {
    // errno is saved first because the logging calls may change it.
    int err = errno;
    qv_log(QV_LOG_ERR, 0, "could not create json output file");
    qv_log(QV_LOG_ERR, 0, "could not create %s: %s", path, strerror(err));
    return false;
  }
  qv_os_createSystemFileToUpload(jout);
  // The close result tells whether the whole file reached the disk.
  if (qv_closeJsonOutfile(jout) != 0) {
    // A cut description would be taken for the whole host by the collector.
    qv_log(QV_LOG_ERR, 0, "could not write system file %s", path);
    unlink(path);
    return false;
  }
  // With force, the new file becomes the cached active description, and its copy is exposed before
  // the upload item.
  if (force) {
    qv_sysfile_cache_activate(path);
    qv_sysfile_cache_expose();
  }
  // When exposing fails, the file is not counted as a new upload.
  if (!agent_utils::qv_expose_upload_file(path, cfg->DataDir)) return false;
  g_new_upload_files.fetch_add(1, std::memory_order_relaxed);
  return true;
}
