#include "apispec/curl_library.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "common/strprintf.hpp"

namespace tillpod::apispec {

namespace {

// The soname that libcurl4-openssl-dev's headers belong to.
constexpr const char* kLibraryName = "libcurl.so.4";

// The loaded library with everything made at load time, undone in reverse.
struct Loaded {
    CurlApi api;
    void* library = nullptr;
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_global_cleanup) globalCleanup = nullptr;
    decltype(&curl_share_init) shareInit = nullptr;
    decltype(&curl_share_setopt) shareSetopt = nullptr;
    decltype(&curl_share_cleanup) shareCleanup = nullptr;
    bool initialised = false;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Loaded*>(self)->lockFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Loaded*>(self)->lockFor(data).unlock(); }
    std::mutex& lockFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return locks[index < locks.size() ? index : 0];
    }
};

// Loading and releasing are serialised: curl_global_init and
// curl_global_cleanup must not run at the same time.
std::mutex& loaderMutex() {
    static std::mutex mutex;
    return mutex;
}

// The current instance, while some handle holds it.
std::weak_ptr<const CurlApi>& current() {
    static std::weak_ptr<const CurlApi> loaded;
    return loaded;
}

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// libcurl's set-up of its TLS library runs through much of libcrypto's code,
// and those pages would stay resident in this process after the unload
// (libcrypto stays: the broker client needs it). Code is read-only and never
// written, so dropping the pages from this process is safe: whatever code is
// needed again is faulted back in from the page cache.
void releaseCodePages(std::initializer_list<std::string_view> libraries) {
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char permissions[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, permissions) != 3) continue;
        if (std::string_view(permissions) != "r-xp") continue;
        const std::string_view text(line);
        const bool wanted = std::any_of(libraries.begin(), libraries.end(), [&](std::string_view library) {
            return text.find(library) != std::string_view::npos;
        });
        if (wanted) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
    std::fclose(maps);
}

// Undoes what loading made, in reverse: the caller holds the loader's lock.
struct Unloader {
    void operator()(Loaded* loaded) const {
        if (loaded->api.share != nullptr) loaded->shareCleanup(loaded->api.share);
        if (loaded->initialised) loaded->globalCleanup();
        if (loaded->library != nullptr) ::dlclose(loaded->library);
        delete loaded;
        // What libcurl and its TLS library had on the heap (the trusted
        // certificates, for one) goes back to the system, not only to malloc.
        ::malloc_trim(0);
        releaseCodePages({"/libcrypto.so", "/libssl.so"});
    }
};

Result<std::unique_ptr<Loaded, Unloader>> load() {
    std::unique_ptr<Loaded, Unloader> loaded(new Loaded());
    loaded->library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (loaded->library == nullptr) {
        const char* why = ::dlerror();
        return fail(strprintf("loading libcurl: %s", why != nullptr ? why : kLibraryName));
    }
    void* library = loaded->library;
    CurlApi& api = loaded->api;
    const bool complete =
        resolve(library, "curl_global_init", loaded->globalInit) &&
        resolve(library, "curl_global_cleanup", loaded->globalCleanup) &&
        resolve(library, "curl_share_init", loaded->shareInit) &&
        resolve(library, "curl_share_setopt", loaded->shareSetopt) &&
        resolve(library, "curl_share_cleanup", loaded->shareCleanup) &&
        resolve(library, "curl_easy_init", api.easy_init) && resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
        resolve(library, "curl_easy_setopt", api.easy_setopt) &&
        resolve(library, "curl_easy_perform", api.easy_perform) &&
        resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
        resolve(library, "curl_easy_strerror", api.easy_strerror) &&
        resolve(library, "curl_share_strerror", api.share_strerror) &&
        resolve(library, "curl_slist_append", api.slist_append) &&
        resolve(library, "curl_slist_free_all", api.slist_free_all) && resolve(library, "curl_url", api.url) &&
        resolve(library, "curl_url_set", api.url_set) && resolve(library, "curl_url_get", api.url_get) &&
        resolve(library, "curl_url_cleanup", api.url_cleanup) &&
        resolve(library, "curl_url_strerror", api.url_strerror) && resolve(library, "curl_free", api.free);
    if (!complete) return fail("loading libcurl: a function is missing (libcurl 7.80 or later is needed)");

    if (const CURLcode rc = loaded->globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return fail(strprintf("initialising libcurl: %s", api.easy_strerror(rc)));
    }
    loaded->initialised = true;
    api.share = loaded->shareInit();
    if (api.share == nullptr) return fail("initialising libcurl: cannot create the connection pool");
    loaded->shareSetopt(api.share, CURLSHOPT_LOCKFUNC, &Loaded::lock);
    loaded->shareSetopt(api.share, CURLSHOPT_UNLOCKFUNC, &Loaded::unlock);
    loaded->shareSetopt(api.share, CURLSHOPT_USERDATA, loaded.get());
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const CURLSHcode rc = loaded->shareSetopt(api.share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
            return fail(strprintf("initialising libcurl: %s", api.share_strerror(rc)));
        }
    }
    return loaded;
}

}  // namespace

Result<std::shared_ptr<const CurlApi>> loadCurl() {
    std::lock_guard lock(loaderMutex());
    if (auto loaded = current().lock()) return loaded;
    auto made = load();
    if (!made) return fail(made.error());
    Loaded* raw = made->release();
    // The last handle to go unloads the library.
    std::shared_ptr<const CurlApi> handle(&raw->api, [raw](const CurlApi*) {
        std::lock_guard unloading(loaderMutex());
        Unloader{}(raw);
    });
    current() = handle;
    return handle;
}

bool curlLoaded() {
    void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}

}  // namespace tillpod::apispec
