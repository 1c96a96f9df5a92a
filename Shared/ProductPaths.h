#pragma once
// Where the product and its files live, spelled once for every program that reads or writes
// them. Paths without a leading slash lie beneath the home folder of the user concerned.

// Pieces the constants below are assembled from; not for use elsewhere.
#define SENTREL_PATH_LIBRARY "Library"
#define SENTREL_PATH_APP_SUPPORT "Application Support"
#define SENTREL_PATH_PREFERENCES "Preferences"
#define SENTREL_PATH_MAKER SENTREL_PATH_LIBRARY "/" SENTREL_PATH_APP_SUPPORT "/Kestrova"
#define SENTREL_PATH_SUPPORT SENTREL_PATH_MAKER "/Sentrel"
#define SENTREL_PATH_APPLICATIONS "/Applications"
#define SENTREL_PATH_PRODUCT_BUNDLE "Sentrel.app"

namespace sentrel::paths {

// The installed product.
inline constexpr const char* kApplicationsFolder = SENTREL_PATH_APPLICATIONS;
inline constexpr const char* kProductBundleName = SENTREL_PATH_PRODUCT_BUNDLE;
inline constexpr const char* kInstalledProduct =
    SENTREL_PATH_APPLICATIONS "/" SENTREL_PATH_PRODUCT_BUNDLE;

// The home folders the product's own folders sit in (taken back when empty on removal).
inline constexpr const char* kLibraryFolder = SENTREL_PATH_LIBRARY;
inline constexpr const char* kAppSupportName = SENTREL_PATH_APP_SUPPORT;
inline constexpr const char* kPreferencesName = SENTREL_PATH_PREFERENCES;

// The maker's folder, shared with the maker's other products.
inline constexpr const char* kMakerFolder = SENTREL_PATH_MAKER;
// The product's folder in it, with the allow-list and the agent's activity log.
inline constexpr const char* kSupportFolder = SENTREL_PATH_SUPPORT;
inline constexpr const char* kAllowListName = "whitelist.plist";
inline constexpr const char* kAllowListFile = SENTREL_PATH_SUPPORT "/whitelist.plist";
inline constexpr const char* kActivityLogFile = SENTREL_PATH_SUPPORT "/Sentrel.log";

// The preferences, shared by the agent and the preferences program.
inline constexpr const char* kPreferencesFile =
    SENTREL_PATH_LIBRARY "/" SENTREL_PATH_PREFERENCES "/com.kestrova.Sentrel.plist";

// The log of the tests' build of the service, in its bundle's Resources (the shipped
// service logs to the system log only).
inline constexpr const char* kServiceLogName = "service.log";

}  // namespace sentrel::paths

#undef SENTREL_PATH_LIBRARY
#undef SENTREL_PATH_APP_SUPPORT
#undef SENTREL_PATH_PREFERENCES
#undef SENTREL_PATH_MAKER
#undef SENTREL_PATH_SUPPORT
#undef SENTREL_PATH_APPLICATIONS
#undef SENTREL_PATH_PRODUCT_BUNDLE
