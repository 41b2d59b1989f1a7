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
    case DownloadKind::kScript:
      return 1 * kDownloadMiB;
    case DownloadKind::kPolledConfiguration:
      return 4 * kDownloadMiB;
    case DownloadKind::kUpgradePackage:
      return 512 * kDownloadMiB;
  }
  return 0;
}

// For log lines.
constexpr const char *download_kind_name(DownloadKind kind) {
  switch (kind) {
    case DownloadKind::kConfiguration:
      return "configuration";
    case DownloadKind::kLogConfiguration:
      return "log configuration";
    case DownloadKind::kPolledConfiguration:
      return "polled-data configuration";
    case DownloadKind::kScript:
      return "script";
    case DownloadKind::kUpgradePackage:
      return "upgrade package";
  }
  return "download";
}
