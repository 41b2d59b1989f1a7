// The most bytes a download of each kind may write to its file. No reply the
// collector sends comes near its cap; a peer that sends more (broken, or
// not the collector) is cut off there instead of filling the disk.
#pragma once

#include <cstdint>

enum class DownloadKind {
  kConfiguration,
  kLogConfiguration,
  kPolledConfiguration,
  kScript,
  kUpgradePackage,
};

constexpr uint64_t kDownloadMiB = 1024u * 1024u;

constexpr uint64_t download_cap(DownloadKind kind) {
  switch (kind) {
    case DownloadKind::kConfiguration:
    case DownloadKind::kLogConfiguration:
    case DownloadKind::kScript: return 1 * kDownloadMiB;
    case DownloadKind::kPolledConfiguration: return 4 * kDownloadMiB;
    case DownloadKind::kUpgradePackage: return 512 * kDownloadMiB;
  }
  return 0;
}

// The mode a download's file is created with. Every monitored process, of
// whatever user, reads the agent configuration when it starts, so both
// configuration files are readable by all (writable by root's group as
// well, like the daemon's other shared files). The polled-data
// configuration names the commands the daemon runs and the users they run
// as, and the upgrade package is for root alone: both stay private.
constexpr unsigned download_mode(DownloadKind kind) {
  switch (kind) {
    case DownloadKind::kConfiguration:
    case DownloadKind::kLogConfiguration: return 0664;
    case DownloadKind::kPolledConfiguration:
    case DownloadKind::kScript:
    case DownloadKind::kUpgradePackage: return 0600;
  }
  return 0600;
}

// For log lines.
constexpr const char *download_kind_name(DownloadKind kind) {
  switch (kind) {
    case DownloadKind::kConfiguration: return "configuration";
    case DownloadKind::kLogConfiguration: return "log configuration";
    case DownloadKind::kPolledConfiguration: return "polled-data configuration";
    case DownloadKind::kScript: return "script";
    case DownloadKind::kUpgradePackage: return "upgrade package";
  }
  return "download";
}
