/*
 * Runs a private cupsd for printing tests. Start writes the three config files under a given
 * directory, points CUPS_SERVER at its Unix socket, launches cupsd as a child, and waits for the
 * socket to accept connections. Jobs then asks that server over IPP for every job, and Document
 * reads a kept spool file. Both depend on Start having set dir_ and CUPS_SERVER. The destructor
 * kills cupsd and restores the environment.
 */
#include "CupsTestServer.h"

#include <cups/cups.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace lomacytest {

namespace {

std::string UserName() {
    const passwd* pw = getpwuid(getuid());
    // Falls back to root when the uid has no passwd entry; GroupName does the same for the gid.
    return pw != nullptr ? pw->pw_name : "root";
}

std::string GroupName() {
    const group* gr = getgrgid(getgid());
    return gr != nullptr ? gr->gr_name : "root";
}

}  // namespace

// cupsd is killed before CUPS_SERVER is put back, restoring the earlier value or removing the
// variable if there was none.
CupsTestServer::~CupsTestServer() {
    cupsd_.Kill();
    if (hadServer_) {
        setenv("CUPS_SERVER", oldServer_.c_str(), 1);
    } else {
        unsetenv("CUPS_SERVER");
    }
}

bool CupsTestServer::Start(const std::string& dir, const std::string& queue) {
    dir_ = dir;
    for (const char* sub : {"/etc", "/spool", "/spool/tmp", "/cache", "/state", "/log", "/out"}) {
        // mkdir failures are not checked, so a directory that already exists is simply reused.
        mkdir((dir + sub).c_str(), 0700);
    }
    const std::string socket = dir + "/cups.sock";
    auto write = [](const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr) {
            return false;
        }
        fputs(text.c_str(), f);
        return fclose(f) == 0;
    };
    // cupsd listens only on the socket inside dir. The location and policy sections let any client
    // in without authentication.
    const std::string conf = "Listen " + socket +
                             "\n"
                             "LogLevel warn\nWebInterface No\nBrowsing No\n"
                             "DefaultAuthType None\nPreserveJobFiles Yes\n"
                             "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                             "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                             "  </Limit>\n</Policy>\n";
    // Every path cupsd writes to is kept under dir. FileDevice Yes lets a queue use a file URI as
    // its device.
    std::string files = "ServerRoot " + dir + "/etc\nRequestRoot " + dir + "/spool\nTempDir " +
                        dir + "/spool/tmp\nCacheDir " + dir + "/cache\nStateDir " + dir +
                        "/state\nErrorLog " + dir + "/log/error_log\nAccessLog " + dir +
                        "/log/access_log\nPageLog " + dir +
                        "/log/page_log\nServerBin /usr/lib/cups\n"
                        "DataDir /usr/share/cups\nFileDevice Yes\nSystemGroup " +
                        GroupName() + "\n";
    // cupsd runs as the test's own user; started by root it keeps its jobs
    // to its default unprivileged account, which must reach the queue's file.
    if (getuid() != 0) {
        files += "User " + UserName() + "\nGroup " + GroupName() + "\n";
    } else {
        chmod((dir + "/out").c_str(), 0777);
    }
    std::string printers;
    // With an empty queue, printers.conf is written empty and the server has no printer.
    if (!queue.empty()) {
        // Jobs sent to the queue are written to dir/out/<queue>.
        printers = "<DefaultPrinter " + queue + ">\nInfo test queue\nDeviceURI file://" + dir +
                   "/out/" + queue +
                   "\nState Idle\nAccepting Yes\nShared No\nJobSheets none none\n"
                   "</DefaultPrinter>\n";
    }
    if (!write(dir + "/etc/cupsd.conf", conf) || !write(dir + "/etc/cups-files.conf", files) ||
        !write(dir + "/etc/printers.conf", printers)) {
        return false;
    }
    // The old CUPS_SERVER is saved before it is overwritten so the destructor can restore it.
    const char* old = getenv("CUPS_SERVER");
    hadServer_ = old != nullptr;
    oldServer_ = old != nullptr ? old : "";
    setenv("CUPS_SERVER", socket.c_str(), 1);
    // -f keeps cupsd in the foreground as a child process; -c and -s name the two config files.
    if (!cupsd_.Start({"/usr/sbin/cupsd", "-f", "-c", dir + "/etc/cupsd.conf", "-s",
                       dir + "/etc/cups-files.conf"})) {
        return false;
    }
    // Start returns true only once the socket accepts connections.
    return testsupport::WaitForUnixServer(socket, 30000);
}

std::vector<CupsTestServer::Job> CupsTestServer::Jobs() const {
    std::vector<Job> jobs;
    // cupsServer() reads the CUPS_SERVER that Start set, so the connection goes to this server. If
    // the connection fails, the list comes back empty.
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                                1, 30000, nullptr);
    if (http == nullptr) {
        return jobs;
    }
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    // which-jobs all and my-jobs false ask for completed jobs too, and for jobs of every user.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 0);
    static const char* const kWanted[] = {"job-id", "copies", "job-name"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                  kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    // The jobs' groups are parted by separators; each starts a new job.
    bool inJob = false;
    for (ipp_attribute_t* a = response != nullptr ? ippFirstAttribute(response) : nullptr;
         a != nullptr; a = ippNextAttribute(response)) {
        if (ippGetGroupTag(a) != IPP_TAG_JOB || ippGetName(a) == nullptr) {
            inJob = false;
            continue;
        }
        if (!inJob) {
            // A new job defaults to id 0 and one copy when the response omits those attributes.
            jobs.push_back(Job{0, 1, ""});
            inJob = true;
        }
        const std::string name = ippGetName(a);
        if (name == "job-id") {
            jobs.back().id = ippGetInteger(a, 0);
        } else if (name == "copies") {
            jobs.back().copies = ippGetInteger(a, 0);
        } else if (name == "job-name") {
            jobs.back().title = ippGetString(a, 0, nullptr);
        }
    }
    ippDelete(response);
    httpClose(http);
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    return jobs;
}

std::string CupsTestServer::Document(int id) const {
    char name[64];
    // PreserveJobFiles Yes keeps the spool files after printing. For id 7, this reads
    // dir/spool/d00007-001, the first document of that job.
    snprintf(name, sizeof name, "/spool/d%05d-001", id);
    return testsupport::ReadFile(dir_ + name);
}

}  // namespace lomacytest
