// The CalDAV database's reading of what servers send (multistatus answers in
// the namespace spellings servers use, error bodies, hrefs), the addresses it
// accepts, and its rules for redirects, rejected passwords and failures, the
// last against HTTP servers in this program on loopback.

#include "Platform/CalDav/CalDavRemindersDatabase.h"
#include "Platform/CalDav/DavXml.h"
#include "Platform/Curl/CurlHttp.h"
#include "Support/LoopbackServer.h"

#include <gmock/gmock.h>

#include <atomic>

using namespace tavrelin;
using namespace tavrelin::testing;
using caldav::CalDavRemindersDatabase;
using caldav::CalDavSetupError;
using caldav::DavUrl;
using platform::RemindersAuthorization;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Radicale writes DAV: as the default namespace; Xandikos uses ns0:/ns1: prefixes.
const char* radicaleStyle = R"(<?xml version='1.0' encoding='utf-8'?>
<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><response><href>/alice/</href><propstat><prop><displayname /><C:supported-calendar-component-set /></prop><status>HTTP/1.1 404 Not Found</status></propstat><propstat><prop><resourcetype><principal /><collection /></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat></response><response><href>/alice/tasks/</href><propstat><prop><displayname>Reminders &amp; more</displayname><C:supported-calendar-component-set><C:comp name="vtodo" /></C:supported-calendar-component-set><resourcetype><C:calendar /><collection /></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)";
const char* xandikosStyle =
    R"(<ns0:multistatus xmlns:ns0="DAV:" xmlns:ns1="urn:ietf:params:xml:ns:caldav"><ns0:response><ns0:href>/user/</ns0:href><ns0:propstat><ns0:status>HTTP/1.1 200 OK</ns0:status><ns0:prop><ns0:current-user-principal><ns0:href>/user/</ns0:href></ns0:current-user-principal><ns1:calendar-home-set><ns0:href>/user/calendars/</ns0:href><ns0:href>/other/</ns0:href></ns1:calendar-home-set></ns0:prop></ns0:propstat></ns0:response></ns0:multistatus>)";

TEST(DavXml, ReadsWhatServersWriteInTheirOwnSpellings) {
    const auto radicale = caldav::parseMultistatus(radicaleStyle);
    ASSERT_EQ(radicale.size(), 2u);
    EXPECT_TRUE(radicale[0].collection);
    EXPECT_FALSE(radicale[0].calendar);
    EXPECT_EQ(radicale[0].displayName, std::nullopt); // only in a 404 propstat
    EXPECT_EQ(radicale[0].components, std::nullopt);
    EXPECT_EQ(radicale[1].href, "/alice/tasks/");
    EXPECT_TRUE(radicale[1].calendar);
    EXPECT_EQ(radicale[1].displayName, "Reminders & more");
    EXPECT_EQ(radicale[1].components, std::vector<std::string>{"VTODO"});

    const auto xandikos = caldav::parseMultistatus(xandikosStyle);
    ASSERT_EQ(xandikos.size(), 1u);
    EXPECT_EQ(xandikos[0].currentUserPrincipal, "/user/");
    EXPECT_EQ(xandikos[0].calendarHomeSet, (std::vector<std::string>{"/user/calendars/", "/other/"}));
}

TEST(DavXml, RefusesWhatIsNoMultistatus) {
    for (const char* body : {"", "<html><body>Welcome</body></html>", "<d:multistatus xmlns:d=\"DAV:\">",
                             "<multistatus><response/></multistatus>", // no DAV: namespace
                             "<!DOCTYPE m [<!ENTITY a \"aaaa\">]><d:multistatus xmlns:d=\"DAV:\">&a;</d:multistatus>"})
        EXPECT_THROW(caldav::parseMultistatus(body), caldav::DavXmlError) << body;
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "<d:x xmlns:d=\"DAV:\">";
    EXPECT_THROW(caldav::parseMultistatus(deep), caldav::DavXmlError);
}

TEST(DavXml, FindsTheUidConflictInAnErrorBody) {
    EXPECT_TRUE(caldav::uidConflict(
        R"(<?xml version='1.0'?><error xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><C:no-uid-conflict /></error>)"));
    const auto withHref = caldav::uidConflict(
        R"(<d:error xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><c:no-uid-conflict><d:href>/a/b/x.ics</d:href></c:no-uid-conflict></d:error>)");
    ASSERT_TRUE(withHref);
    EXPECT_EQ(withHref->href, "/a/b/x.ics");
    EXPECT_FALSE(caldav::uidConflict(R"(<d:error xmlns:d="DAV:"><d:lock-token-submitted/></d:error>)"));
    EXPECT_FALSE(caldav::uidConflict("Conflict: no-uid-conflict")); // words are not the element
    EXPECT_EQ(caldav::xmlEscaped("Tom & Jerry's <list>\x01"), "Tom &amp; Jerry&apos;s &lt;list&gt;");
}

TEST(DavUrl, ResolvesHrefsAsServersWriteThem) {
    const auto base = DavUrl::parse("https://Cloud.Example.com:443/remote.php/dav/");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->text(), "https://cloud.example.com/remote.php/dav/");
    const struct {
        const char* href;
        const char* resolved; // empty: none
    } cases[] = {
        {"/remote.php/dav/calendars/alice/", "https://cloud.example.com/remote.php/dav/calendars/alice/"},
        {"calendars/alice/", "https://cloud.example.com/remote.php/dav/calendars/alice/"},
        {"../x/", "https://cloud.example.com/remote.php/x/"},
        {"https://other.example.com:8443/a/", "https://other.example.com:8443/a/"},
        {"  /padded/  ", "https://cloud.example.com/padded/"},
        {"/with%20space/", "https://cloud.example.com/with%20space/"},
        {"mailto:alice@example.com", ""},
        {"https://alice:secret@cloud.example.com/", ""}, // no credentials in addresses
        {"/has space/", ""},
    };
    for (const auto& [href, resolved] : cases) {
        const auto url = base->resolve(href);
        EXPECT_EQ(url ? url->text() : "", resolved) << href;
    }
    EXPECT_EQ(DavUrl::parse("http://[::1]:5232/a/b%C3%A9/")->lastSegment(), "bé");
    EXPECT_EQ(DavUrl::parse("http://[::1]:5232/a/b/x.ics")->parentPath(), "/a/b/");
    EXPECT_TRUE(DavUrl::parse("http://[::1]:5232/")->sameOrigin(*DavUrl::parse("http://[::1]:5232/x")));
    EXPECT_FALSE(base->sameOrigin(*DavUrl::parse("http://cloud.example.com/remote.php/dav/")));
}

TEST(CalDavSetup, TakesHttpsAndPlainHttpOnlyOnThisComputer) {
    const struct {
        const char* typed;
        const char* used; // empty: refused
    } cases[] = {
        {"cloud.example.com", "https://cloud.example.com/"},
        {" https://cloud.example.com/remote.php/dav ", "https://cloud.example.com/remote.php/dav"},
        {"https://caldav.example.com/a/./b/../c/", "https://caldav.example.com/a/c/"},
        {"http://localhost:5232/", "http://localhost:5232/"},
        {"http://127.0.0.1:5232", "http://127.0.0.1:5232/"},
        {"http://[::1]:5232/", "http://[::1]:5232/"},
        {"http://cloud.example.com/", ""},
        {"http://127.0.0.2/", ""},
        {"ftp://cloud.example.com/", ""},
        {"https://alice:secret@cloud.example.com/", ""},
        {"", ""},
        {"https://", ""},
    };
    for (const auto& [typed, used] : cases) {
        std::string result;
        try {
            result = CalDavRemindersDatabase::serverUrl(typed).text();
        } catch (const CalDavSetupError&) {
        }
        EXPECT_EQ(result, used) << typed;
    }
}

// A keyring in memory.
class MemorySecrets final : public platform::Secrets {
public:
    std::optional<std::string> lookup(const platform::SecretKey& key, Prompt) override {
        auto found = stored.find({key.server, key.user});
        return found == stored.end() ? std::nullopt : std::optional(found->second);
    }
    void store(const platform::SecretKey& key, const std::string&, const std::string& secret) override {
        stored[{key.server, key.user}] = secret;
    }
    bool remove(const platform::SecretKey& key) override { return stored.erase({key.server, key.user}) > 0; }
    std::map<std::pair<std::string, std::string>, std::string> stored;
};

TEST(CalDavSetup, RefusesAUserNameBasicCredentialsCannotCarry) {
    curl::CurlHttp http;
    MemorySecrets secrets;
    for (const char* user : {"", "alice:admin", "alice\n"})
        EXPECT_THROW(CalDavRemindersDatabase("https://cloud.example.com/", user, http, secrets), CalDavSetupError) << user;
    EXPECT_NO_THROW(CalDavRemindersDatabase("https://cloud.example.com/", "alice@example.com", http, secrets));
}

// A loopback server standing in for a CalDAV server whose GETs the test
// answers; other methods get cpp-httplib's own answers.
struct Served {
    std::atomic<int> requests{0};
    std::atomic<bool> sawAuthorization{false};
};

class CalDavAnswers : public ::testing::Test {
protected:
    std::unique_ptr<CalDavRemindersDatabase> database(const std::string& address) {
        auto made = std::make_unique<CalDavRemindersDatabase>(address, "alice", http, secrets);
        secrets.store({made->server(), "alice"}, "", password);
        return made;
    }

    const std::string password = "p4ss-w0rd";
    curl::CurlHttp http;
    MemorySecrets secrets;
};

TEST_F(CalDavAnswers, AServerErrorIsReportedInTheServersWordsWithoutThePassword) {
    std::string credentials;
    std::mutex seen;
    LoopbackServer server([&](httplib::Server& routes) {
        // Servers that echo what they were sent.
        routes.Get("/maintenance.ics", [&](const httplib::Request& request, httplib::Response& response) {
            response.status = 503;
            response.set_content("<html><head><title>Down for maintenance</title></head><body>" +
                                     request.get_header_value("Authorization") + "</body></html>",
                                 "text/html");
        });
        routes.Get("/broken.ics", [&](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(seen);
            credentials = request.get_header_value("Authorization").substr(6);
            response.status = 500;
            response.set_content("Internal error\n\tfor " + credentials + " and " + password, "text/plain");
        });
    });
    auto reminders = database(server.url());
    reminders->authorizationStatus();
    auto words = [&](const std::string& identifier) {
        try {
            reminders->reminder(identifier);
        } catch (const platform::RemindersError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(words("/maintenance.ics"), "the CalDAV server answered HTTP 503 to /maintenance.ics: Down for maintenance");
    const std::string said = words("/broken.ics");
    std::lock_guard lock(seen);
    ASSERT_FALSE(credentials.empty());
    EXPECT_EQ(said, "the CalDAV server answered HTTP 500 to /broken.ics: Internal error for … and …");
}

TEST_F(CalDavAnswers, APasswordRejectedOnceIsNotSentAgain) {
    Served served;
    LoopbackServer server([&](httplib::Server& routes) {
        routes.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
            ++served.requests;
            response.status = 401;
        });
    });
    auto reminders = database(server.url());
    EXPECT_EQ(reminders->authorizationStatus(), RemindersAuthorization::fullAccess); // discovery failed otherwise
    EXPECT_THROW(reminders->reminder("/alice/x.ics"), platform::RemindersError);
    const int sent = served.requests;
    EXPECT_EQ(reminders->authorizationStatus(), RemindersAuthorization::denied);
    EXPECT_THROW(reminders->reminder("/alice/x.ics"), platform::RemindersError);
    EXPECT_THROW(reminders->lists(), platform::RemindersError);
    EXPECT_EQ(served.requests, sent);
    // The same password put in the keyring again is still the rejected one.
    secrets.store({reminders->server(), "alice"}, "", password);
    EXPECT_EQ(reminders->authorizationStatus(), RemindersAuthorization::denied);
    // Another one (signed in from elsewhere) is tried.
    secrets.store({reminders->server(), "alice"}, "", "another");
    EXPECT_EQ(reminders->authorizationStatus(), RemindersAuthorization::fullAccess);
}

TEST_F(CalDavAnswers, RedirectsKeepThePasswordAtItsOriginAndPlainHttpOnThisComputer) {
    Served elsewhere;
    LoopbackServer other([&](httplib::Server& routes) {
        routes.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
            ++elsewhere.requests;
            elsewhere.sawAuthorization = elsewhere.sawAuthorization || request.has_header("Authorization");
            response.status = 401;
        });
    });
    // The same machine under another name is another origin.
    const std::string otherOrigin = "http://localhost:" + other.url().substr(other.url().rfind(':') + 1);
    LoopbackServer server([&](httplib::Server& routes) {
        routes.Get("/moved.ics", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(otherOrigin + "/moved.ics", 301);
        });
        routes.Get("/off-this-computer.ics", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("http://127.0.0.2:9/x.ics", 302);
        });
    });
    auto reminders = database(server.url());
    reminders->authorizationStatus();
    try {
        reminders->reminder("/moved.ics");
        FAIL() << "no error";
    } catch (const platform::RemindersError& error) {
        EXPECT_THAT(error.what(), HasSubstr("sent this agent on to " + otherOrigin));
    }
    EXPECT_EQ(elsewhere.requests, 1);
    EXPECT_FALSE(elsewhere.sawAuthorization);
    // Another origin's 401 says nothing about the password.
    EXPECT_EQ(reminders->authorizationStatus(), RemindersAuthorization::fullAccess);

    try {
        reminders->reminder("/off-this-computer.ics");
        FAIL() << "no error";
    } catch (const platform::RemindersError& error) {
        EXPECT_THAT(error.what(), HasSubstr("http://127.0.0.2:9/x.ics, which it does not follow"));
    }
}

TEST_F(CalDavAnswers, IdentifiersThatAreNoPathOnTheServerAreNeverFetched) {
    Served served;
    LoopbackServer server([&](httplib::Server& routes) {
        routes.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
            ++served.requests;
            response.status = 404;
        });
    });
    auto reminders = database(server.url());
    reminders->authorizationStatus();
    const int before = served.requests;
    for (const char* identifier :
         {"", "x.ics", "http://127.0.0.1:9/x.ics", "/a/../../etc/passwd", "/a b.ics", "/a?b", "//host/x"})
        EXPECT_EQ(reminders->reminder(identifier), std::nullopt) << identifier;
    EXPECT_EQ(served.requests, before + 1);                          // only "//host/x", a path on this server
    EXPECT_EQ(reminders->reminder("/alice/gone.ics"), std::nullopt); // 404: nothing there
}

} // namespace
