// libcurl's own start-up as the library pays it in a process: loaded when
// first needed, set up, one easy handle made and freed, then the end. What
// a check by the tool costs beyond this is ours.
#include <curl/curl.h>

#include <dlfcn.h>

int main()
{
    void* library = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return 1;
    const auto globalInit = reinterpret_cast<decltype(&::curl_global_init)>(::dlsym(library, "curl_global_init"));
    const auto easyInit = reinterpret_cast<decltype(&::curl_easy_init)>(::dlsym(library, "curl_easy_init"));
    const auto easyCleanup = reinterpret_cast<decltype(&::curl_easy_cleanup)>(::dlsym(library, "curl_easy_cleanup"));
    const auto globalCleanup =
        reinterpret_cast<decltype(&::curl_global_cleanup)>(::dlsym(library, "curl_global_cleanup"));
    if (!globalInit || !easyInit || !easyCleanup || !globalCleanup || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    CURL* easy = easyInit();
    if (easy == nullptr)
        return 1;
    easyCleanup(easy);
    globalCleanup();
    return 0;
}
