#include "Diagnosis.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/resource.h>

#include "DiagnosisReport.h"
#include "DiagnosisRun.h"
#include "KernelGroups.h"

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<LocalInterface> SystemInterfaces()
{
    std::vector<LocalInterface> result;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        auto found = std::find_if(result.begin(), result.end(), [&](const LocalInterface &i) { return i.name == a->ifa_name; });
        if (found == result.end()) {
            result.push_back({a->ifa_name, ::if_nametoindex(a->ifa_name), {}});
            found = result.end() - 1;
        }
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
            found->addresses.push_back(GroupAddress::FromV4(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr));
        else if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6)
            found->addresses.push_back(GroupAddress::FromV6(reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr));
    }
    ::freeifaddrs(list);
    return result;
}

long SystemOpenFileLimit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : 1024;
}

Delivery SystemReceive(const GroupLine &line, const std::vector<uint16_t> &ports, const std::function<void()> &during)
{
    CDeliveryLook look(line, ports);
    during();
    return look.Stop();
}

} // namespace

DiagnosisEnvironment DiagnosisEnvironment::System()
{
    DiagnosisEnvironment environment;
    environment.readFile = [](const std::string &path) {
        // The thread's own tables: a caller in another namespace sees that namespace's.
        if (path.rfind("/proc/net/", 0) == 0)
            return KernelTableText(path.substr(10));
        return ReadText(path);
    };
    environment.route = LookupRoute;
    environment.interfaces = SystemInterfaces;
    environment.observe = LookAtWire;
    environment.openFileLimit = SystemOpenFileLimit;
    environment.receive = SystemReceive;
    return environment;
}

int RunDiagnosis(const Settings &settings, const std::string &wanted, const DiagnosisEnvironment &env,
                 std::ostream &out, DiagnosisFormat format)
{
    CDiagnosisReport report(out, format);
    return CDiagnosisRun(settings, env, report).Run(wanted);
}
