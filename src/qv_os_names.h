// How the agent names the operating system it runs on, wherever it reports
// it: the system snapshot ("OS", "OSType"), the system description ("OS",
// "OSType", and "Version" as QV_OS_VERSION_PREFIX plus the kernel release)
// and the collector requests (platform type QV_OS_PLATFORM_PREFIX plus the
// machine name of uname, package type QV_OS_PACKAGE_TYPE).
#pragma once

#define QV_OS_NAME "Linux"
#define QV_OS_TYPE "Linux"
#define QV_OS_VERSION_PREFIX "Linux"
#define QV_OS_PLATFORM_PREFIX "linux_"
#define QV_OS_PACKAGE_TYPE "deb"
