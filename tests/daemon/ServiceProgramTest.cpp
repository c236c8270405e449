#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DevSimProcess.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TempDataFolder.h"

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The service manager's end of the notification protocol: a datagram socket whose path the
// service finds in NOTIFY_SOCKET. A thread of its own reads every message as it comes and
// keeps it with the time it came.
class NotifyListener
{
public:
    struct Message
    {
        Clock::time_point at;
        std::string text;
    };

    explicit NotifyListener(const std::string& path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path;
        m_reader = std::thread([this] { Read(); });
    }
    ~NotifyListener()
    {
        m_stop = true;
        m_reader.join();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }

    bool WaitFor(const std::string& text, int timeoutMs) const
    {
        return ::WaitFor([&] { return Count(text) > 0; }, timeoutMs);
    }
    std::size_t Count(const std::string& text) const { return With(text).size(); }
    std::vector<Message> With(const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Message> found;
        std::copy_if(m_messages.begin(), m_messages.end(), std::back_inserter(found),
                     [&](const Message& m) { return m.text.find(text) != std::string::npos; });
        return found;
    }

private:
    void Read()
    {
        char buffer[4096];
        while (!m_stop)
        {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                continue;
            std::lock_guard<std::mutex> guard(m_mutex);
            m_messages.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(got))});
        }
    }

    std::string m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::thread m_reader;
};

bool HasFrame(const std::vector<std::string>& frames, const std::string& start)
{
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& f) { return f.rfind(start, 0) == 0; });
}

// The link start's two commands and the first poll's first and last, on the wire.
bool Polled(const DevSimProcess& sim)
{
    const auto frames = sim.ReceivedFrames();
    return HasFrame(frames, "02 0D 01 01") && HasFrame(frames, "02 02 01 01") && HasFrame(frames, "02 04 00") &&
           HasFrame(frames, "02 0C 00");
}

std::size_t CountOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

std::string WithLogLevel(std::string settings, const std::string& level)
{
    const std::string events = "<LogLevel>Events &amp; Errors</LogLevel>";
    settings.replace(settings.find(events), events.size(), "<LogLevel>" + level + "</LogLevel>");
    return settings;
}
}

class ServiceProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(DataFolder());
        WriteWholeFile(SettingsPath(), ProgramSettingsText(7));
        m_sim = StartUnit(7, DataFolder());
        ASSERT_TRUE(m_sim->Started()) << m_sim->Error();
    }

    static std::unique_ptr<DevSimProcess> StartUnit(int com, const std::string& folder)
    {
        return std::make_unique<DevSimProcess>(
            std::vector<std::string>{"--com", std::to_string(com), "--data-folder", folder}, 240);
    }

    std::string DataFolder() const { return m_folder.Root() + "/state"; }
    std::string SettingsPath() const { return DataFolder() + "/settings.xml"; }
    std::string Log() const { return ReadWholeFile(DataFolder() + "/Quillmere.log"); }
    std::string OutputPath() const { return m_folder.Root() + "/service.out"; }
    std::string Diagnostics() const { return "output:\n" + ReadWholeFile(OutputPath()) + "log:\n" + Log(); }

    std::unique_ptr<ProgramProcess> StartService(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments{"--data-dir", DataFolder()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramProcess>(OutputPath(), ProgramProcess::ServicePath(), arguments);
    }

    TempDataFolder m_folder;
    std::unique_ptr<DevSimProcess> m_sim;
};

TEST_F(ServiceProgramTest, TellsItsServiceManagerEachStepAndReadsItsFilesAgainOnHangup)
{
    NotifyListener manager(m_folder.Root() + "/notify");
    WriteWholeFile(OutputPath(), "");
    struct stat output{};
    ASSERT_EQ(::stat(OutputPath().c_str(), &output), 0);
    const std::string journal = std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino);
    ::setenv("NOTIFY_SOCKET", (m_folder.Root() + "/notify").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "1000000", 1);
    ::setenv("JOURNAL_STREAM", journal.c_str(), 1);
    const auto started = Clock::now();
    auto service = StartService();
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "JOURNAL_STREAM"})
        ::unsetenv(name);

    ASSERT_TRUE(manager.WaitFor("READY=1", 5000)) << Diagnostics();
    const auto ready = manager.With("READY=1").front();
    EXPECT_LE(ready.at - started, milliseconds(1000));
    EXPECT_NE(ready.text.find("STATUS=COM7 (" + DataFolder() + "/ports/COM7)"), std::string::npos) << ready.text;
    ASSERT_TRUE(WaitFor([&] { return Polled(*m_sim); }, 15000)) << Diagnostics();

    // WatchdogSec= of one second: a ping about every half second, never a burst.
    ASSERT_TRUE(WaitFor([&] { return manager.Count("WATCHDOG=1") >= 5; }, 10000));
    const auto pings = manager.With("WATCHDOG=1");
    for (std::size_t i = 2; i < pings.size(); ++i)
        EXPECT_GE(pings[i].at - pings[i - 1].at, milliseconds(350)) << "ping " << i;
    // The status follows what the unit answers.
    EXPECT_TRUE(WaitFor(
        [&] { return manager.With("STATUS=").back().text.find("last answer none yet") == std::string::npos; },
        10000));

    // A file cut short while being edited: said with its line, and nothing changes.
    WriteWholeFile(SettingsPath(), "<Settings>\n<ComPort>8</ComPort>\n<Relays>\n");
    const std::size_t eventsBeforeBroken = CountOf(Log(), ",Event,");
    ASSERT_TRUE(service->Signal(SIGHUP));
    EXPECT_TRUE(WaitFor([&] { return Log().find(",Error,Settings not read again: " + SettingsPath() + " line ") !=
                                     std::string::npos; },
                        10000))
        << Log();
    EXPECT_EQ(CountOf(Log(), ",Event,"), eventsBeforeBroken);

    // The port changed in the file: after SIGHUP the unit on the new port is polled.
    auto second = StartUnit(8, DataFolder());
    ASSERT_TRUE(second->Started()) << second->Error();
    std::string settings = ProgramSettingsText(7);
    settings.replace(settings.find("<ComPort>7"), 10, "<ComPort>8");
    WriteWholeFile(SettingsPath(), settings);
    const std::size_t eventsBefore = CountOf(Log(), ",Event,");
    ASSERT_TRUE(service->Signal(SIGHUP));
    EXPECT_TRUE(WaitFor([&] { return Polled(*second); }, 15000)) << Diagnostics();
    EXPECT_EQ(CountOf(Log(), ",Event,"), eventsBefore + 1) << Log();
    EXPECT_NE(Log().find("<ComPort>8</ComPort>"), std::string::npos);
    EXPECT_TRUE(service->IsRunning());
    // Each reload, read or refused, is bracketed for the manager: RELOADING=1, then READY=1.
    ASSERT_TRUE(WaitFor([&] { return manager.Count("READY=1") == 3; }, 5000));
    const auto reloads = manager.With("RELOADING=1");
    const auto readies = manager.With("READY=1");
    ASSERT_EQ(reloads.size(), 2u);
    for (std::size_t i = 0; i < reloads.size(); ++i)
    {
        EXPECT_NE(reloads[i].text.find("MONOTONIC_USEC="), std::string::npos) << reloads[i].text;
        EXPECT_LE(reloads[i].at, readies[i + 1].at);
    }
    EXPECT_NE(readies.back().text.find("STATUS=COM8 ("), std::string::npos) << readies.back().text;

    // Edited on disk and not reloaded: the stop keeps the edit rather than its own model.
    std::string edited = settings;
    edited.replace(edited.find("<StatusPollIntervalInMinutes>30"), 31, "<StatusPollIntervalInMinutes>29");
    WriteWholeFile(SettingsPath(), edited);

    ASSERT_TRUE(service->Signal(SIGTERM));
    const auto stopAt = Clock::now();
    const int status = service->WaitForExit(5000);
    ASSERT_NE(status, -1) << Diagnostics();
    EXPECT_LE(Clock::now() - stopAt, milliseconds(1000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", 500));
    EXPECT_NE(Log().rfind(",Event,Application terminated"), std::string::npos) << Log();
    EXPECT_NE(ReadWholeFile(SettingsPath()).find("<ComPort>8</ComPort><StatusPollIntervalInMinutes>29<"),
              std::string::npos)
        << ReadWholeFile(SettingsPath());
    EXPECT_EQ(CountOf(Log(), "changed on disk since it was read: the newer file is kept"), 1u) << Log();
    // Standard error was the journal: the log's lines with their priorities.
    const std::string said = ReadWholeFile(OutputPath());
    EXPECT_NE(said.find("<5>Application Started\n"), std::string::npos) << said;
    EXPECT_NE(said.find("<5>Application terminated\n"), std::string::npos) << said;
}

TEST_F(ServiceProgramTest, AFolderOrAPortInUseNamesTheProgramHoldingIt)
{
    auto first = StartService();
    ASSERT_TRUE(WaitFor([&] { return Polled(*m_sim); }, 15000)) << Diagnostics();
    const std::string firstName = "quillmere-monitord, pid " + std::to_string(first->Pid());

    // Its standard error is the journal: the fatal line carries the error priority.
    const std::string secondOutput = m_folder.Root() + "/second.out";
    WriteWholeFile(secondOutput, "");
    struct stat output{};
    ASSERT_EQ(::stat(secondOutput.c_str(), &output), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino)).c_str(), 1);
    ProgramProcess second(secondOutput, ProgramProcess::ServicePath(), {"--data-dir", DataFolder()});
    ::unsetenv("JOURNAL_STREAM");
    const int status = second.WaitForExit(5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_NE(ReadWholeFile(secondOutput).find("<3>the data folder " + DataFolder() + " is in use by"), std::string::npos) << ReadWholeFile(secondOutput);
    EXPECT_NE(ReadWholeFile(secondOutput).find("is in use by " + firstName), std::string::npos)
        << ReadWholeFile(secondOutput);

    // Another folder whose COM7 is the same device: its trace says who has the port.
    const std::string other = m_folder.Root() + "/other";
    std::filesystem::create_directories(other + "/ports");
    std::filesystem::create_symlink(m_sim->PtyPath(), other + "/ports/COM7");
    WriteWholeFile(other + "/settings.xml", WithLogLevel(ProgramSettingsText(7), "Debug"));
    ProgramProcess third(m_folder.Root() + "/third.out", ProgramProcess::ServicePath(), {"--data-dir", other});
    const std::string expected = "COM7 (" + other + "/ports/COM7) is held by " + firstName;
    EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(other + "/Quillmere.log").find(expected) != std::string::npos; },
                        10000))
        << ReadWholeFile(other + "/Quillmere.log");
    third.Signal(SIGTERM);
    EXPECT_NE(third.WaitForExit(5000), -1);
    first->Signal(SIGTERM);
    EXPECT_NE(first->WaitForExit(5000), -1);
}

TEST_F(ServiceProgramTest, CheckNamesTheFileAndLineOfTheFirstError)
{
    struct Case
    {
        std::string settings;
        std::string mqtt;   // empty: no file
        int status;
        std::string said;
    };
    const std::string good = ProgramSettingsText(7);
    const std::vector<Case> cases{
        {good, "", 0, "port: COM7 (" + DataFolder() + "/ports/COM7) at 115200 baud, polled every 30 min"},
        {good, "enabled = true\nhost = 127.0.0.1\nsite = s1\n", 0, "broker: 127.0.0.1:1883 as quillmere/s1"},
        {"<Settings>\n<ComPort>7</ComPort>\n<Relays>\n</Settings>\n", "", 1, "/settings.xml line 4: "},
        {good, "enabled = true\nportt = 1\n", 1, DataFolder() + "/mqtt.conf line 2: "},
        // Read, and run on, but not as written: each named with its line.
        {"<Settings>\n<ComPrt>9</ComPrt>\n<ComPort>7x</ComPort>\n<NetworkMonitors><NetworkMonitor>\n"
         "<Action>Reboot</Action></NetworkMonitor></NetworkMonitors>\n</Settings>\n",
         "", 0,
         SettingsPath() + " line 2: unknown element <ComPrt>\n" + SettingsPath() + " line 3: ComPort \"7x\" read as 7\n" +
             SettingsPath() + " line 5: Action \"Reboot\" read as \"Cycle power every\"\n"},
        // No file: the service would not start, so neither does the check pass.
        {"", "", 1, SettingsPath() + " is missing; the service does not start"},
    };
    for (const Case& c : cases)
    {
        std::filesystem::remove(SettingsPath());
        if (!c.settings.empty())
            WriteWholeFile(SettingsPath(), c.settings);
        std::filesystem::remove(DataFolder() + "/mqtt.conf");
        if (!c.mqtt.empty())
            WriteWholeFile(DataFolder() + "/mqtt.conf", c.mqtt);
        std::filesystem::remove(OutputPath());
        ProgramProcess check(OutputPath(), ProgramProcess::ServicePath(), {"--check", "--data-dir", DataFolder()});
        const int status = check.WaitForExit(10000);
        ASSERT_NE(status, -1);
        const std::string said = ReadWholeFile(OutputPath());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // A check reads; it neither logs nor rewrites anything.
        EXPECT_FALSE(std::filesystem::exists(DataFolder() + "/Quillmere.log"));
        EXPECT_EQ(ReadWholeFile(SettingsPath()), c.settings);
    }

    ProgramProcess wrong(OutputPath(), ProgramProcess::ServicePath(), {"--data-folder", DataFolder()});
    const int status = wrong.WaitForExit(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(ReadWholeFile(OutputPath()).find("unknown option '--data-folder'\nusage: quillmere-monitord"),
              std::string::npos);
}

TEST_F(ServiceProgramTest, CheckAndTheServiceLeaveTheSameMonitorsOffAndCheckShowsEachGrace)
{
    struct Form
    {
        std::string target;
        bool good;
    };
    const std::vector<Form> forms{
        {"127.0.0.9", true},
        {"tcp://127.0.0.9:22", true},
        {"http://admin:secret@127.0.0.9/", true},
        {"http://127.0.0.9/login#status=any", true},
        {"https://127.0.0.9:8443/#status=any&amp;sha256=" + std::string(64, 'a'), true},
        {"http://admin:secret@[fd00::5]/", false},
        {" 127.0.0.9", false},
        {"ftp://127.0.0.9/", false},
        {"http://admin@127.0.0.9/", false},
        {"https://127.0.0.9/#verify=no", false},
        {"http://127.0.0.9/#sha256=" + std::string(64, 'a'), false},
    };
    std::string monitors = "<NetworkMonitors>";
    for (std::size_t i = 0; i < forms.size(); ++i)
        monitors += "<NetworkMonitor><EventName>M" + std::to_string(i) + "</EventName><Target>" + forms[i].target +
                    "</Target><PollIntervalInMinutes>60</PollIntervalInMinutes><RelayIndex>1</RelayIndex>"
                    "<Threshold>4</Threshold><Action>Cycle power</Action><CycleEveryErrorCount>1</CycleEveryErrorCount>"
                    "<AutoResetLimit>3</AutoResetLimit><CurrentResetCount>0</CurrentResetCount><GraceMinutes>" +
                    std::to_string(i) + "</GraceMinutes></NetworkMonitor>";
    std::string settings = ProgramSettingsText(7);
    settings.replace(settings.find("<NetworkMonitors>"),
                     settings.find("</NetworkMonitors>") - settings.find("<NetworkMonitors>"), monitors);
    WriteWholeFile(SettingsPath(), settings);

    ProgramProcess check(OutputPath(), ProgramProcess::ServicePath(), {"--check", "--data-dir", DataFolder()});
    const int status = check.WaitForExit(10000);
    const std::string said = ReadWholeFile(OutputPath());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    auto service = StartService();
    const std::size_t bad = static_cast<std::size_t>(std::count_if(forms.begin(), forms.end(), [](const Form& f) { return !f.good; }));
    ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), " is off: ") == bad; }, 15000)) << Diagnostics();
    const std::string log = Log();
    for (std::size_t i = 0; i < forms.size(); ++i)
    {
        const std::string name = "M" + std::to_string(i);
        EXPECT_NE(said.find("monitor " + name + ": "), std::string::npos) << said;
        EXPECT_NE(said.find(", grace " + std::to_string(i) + " min\n"), std::string::npos) << said;
        const std::size_t line = said.find("Network monitor " + name + " is off: ");
        EXPECT_EQ(line != std::string::npos, !forms[i].good) << forms[i].target << "\n" << said;
        if (line != std::string::npos)
        {
            // The service says the very same line.
            const std::string text = said.substr(line, said.find('\n', line) - line);
            const std::size_t at = log.find(",Error," + text);
            ASSERT_NE(at, std::string::npos) << text << "\n" << log;
            EXPECT_TRUE(log[at + 7 + text.size()] == '\r' || log[at + 7 + text.size()] == '\n') << log;
        }
    }
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    service->Signal(SIGTERM);
    EXPECT_NE(service->WaitForExit(10000), -1);
}

TEST_F(ServiceProgramTest, TheMemoryWatchdogEndsTheServiceNormallyWithTheStatusItsUnitRestartsOn)
{
    // A limit it always passes, polled every minute: the first poll is inside the one-minute
    // guard, the next one ends the run. Under a service manager the manager starts the next.
    // The service needs less than a megabyte: a tenth of one is always passed.
    std::string settings = ProgramSettingsText(7, 1, true, 100000);
    WriteWholeFile(SettingsPath(), settings);
    NotifyListener manager(m_folder.Root() + "/notify");
    ::setenv("NOTIFY_SOCKET", (m_folder.Root() + "/notify").c_str(), 1);
    auto service = StartService();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(manager.WaitFor("READY=1", 10000)) << Diagnostics();
    const int status = service->WaitForExit(150000);
    ASSERT_NE(status, -1) << Diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status;
    EXPECT_EQ(manager.Count("STOPPING=1"), 1u);
    const std::string log = Log();
    const auto why = log.find(",Event,Restarting: private memory ");
    ASSERT_NE(why, std::string::npos) << log;
    EXPECT_NE(log.find(",Event,Application terminated", why), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, "Application Started"), 1u);
}

// The service runs only on files it could read: anything else ends it at once with a status
// its unit does not restart on, having started and written nothing.
TEST_F(ServiceProgramTest, RefusesToStartOnSettingsItCannotReadOrThatAreMissing)
{
    struct Case
    {
        const char* name;
        std::function<void()> make;
        std::string said;
    };
    const std::string good = ProgramSettingsText(7);
    const std::vector<Case> cases{
        {"an empty folder", [&] { std::filesystem::remove_all(DataFolder()); }, SettingsPath() + " is missing"},
        {"no settings.xml", [&] { std::filesystem::remove(SettingsPath()); }, SettingsPath() + " is missing"},
        {"a mismatched tag", [&] { WriteWholeFile(SettingsPath(), "<Settings>\n<ComPort>7</Status>\n"); },
         SettingsPath() + " line 2: "},
        {"another root", [&] { WriteWholeFile(SettingsPath(), "<Configuration/>"); },
         SettingsPath() + " the root element is <Configuration>"},
        {"an unreadable mqtt.conf",
         [&] { WriteWholeFile(DataFolder() + "/mqtt.conf", "enabled = true\nportt = 1\n"); },
         "Broker settings not read: " + DataFolder() + "/mqtt.conf line 2: "},
    };
    NotifyListener manager(m_folder.Root() + "/notify");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(DataFolder());
        WriteWholeFile(SettingsPath(), good);
        std::filesystem::remove(DataFolder() + "/mqtt.conf");
        std::filesystem::remove(DataFolder() + "/Quillmere.log");
        c.make();
        const bool hadSettings = std::filesystem::exists(SettingsPath());
        const std::string settingsBefore = hadSettings ? ReadWholeFile(SettingsPath()) : std::string();
        const std::size_t framesBefore = m_sim->ReceivedFrames().size();
        const std::size_t toldBefore = manager.Count(c.said);

        ::setenv("NOTIFY_SOCKET", (m_folder.Root() + "/notify").c_str(), 1);
        const auto started = Clock::now();
        auto service = StartService();
        ::unsetenv("NOTIFY_SOCKET");
        const int status = service->WaitForExit(10000);
        ASSERT_NE(status, -1) << Diagnostics();
        EXPECT_LE(Clock::now() - started, milliseconds(1000));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 78) << status;
        EXPECT_TRUE(WaitFor([&] { return manager.Count(c.said) > toldBefore; }, 2000)) << Diagnostics();

        const std::string log = Log();
        EXPECT_EQ(CountOf(log, ",Error,"), 1u) << log;
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_EQ(CountOf(log, "Application Started"), 0u) << log;
        EXPECT_EQ(std::filesystem::exists(SettingsPath()), hadSettings);
        if (hadSettings)
        {
            EXPECT_EQ(ReadWholeFile(SettingsPath()), settingsBefore);
        }
        EXPECT_EQ(m_sim->ReceivedFrames().size(), framesBefore);
    }

    // How to make one: the default document, written only where there is none.
    std::filesystem::remove(SettingsPath());
    for (const int expected : {0, 1})
    {
        ProgramProcess write(OutputPath(), ProgramProcess::ServicePath(), {"--write-settings", "--data-dir", DataFolder()});
        const int status = write.WaitForExit(10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << ReadWholeFile(OutputPath());
    }
    EXPECT_NE(ReadWholeFile(SettingsPath()).find("<ComPort>5</ComPort>"), std::string::npos);
}

// A reload must not hand a broken device a fresh allowance: the power cycle this run used is
// still counted after SIGHUP, although the file still says it had not been used.
TEST_F(ServiceProgramTest, AMonitorAtItsResetLimitStaysThereAcrossAReload)
{
    // Every minute; an address no route in the service's namespace leads to fails at once.
    std::string settings = ProgramSettingsText(7);
    const std::string monitor = "<Target>127.0.0.1</Target><PollIntervalInMinutes>30</PollIntervalInMinutes>";
    settings.replace(settings.find(monitor), monitor.size(),
                     "<Target>10.255.0.1</Target><PollIntervalInMinutes>1</PollIntervalInMinutes>");
    const std::string threshold = "<Threshold>4</Threshold>";
    settings.replace(settings.find(threshold), threshold.size(), "<Threshold>1</Threshold>");
    settings.replace(settings.find("<CurrentResetCount>0"), 20, "<CurrentResetCount>2");
    WriteWholeFile(SettingsPath(), settings);
    auto service = StartService();
    const auto cycles = [&] { return CountOf(Log(), "power cycle on Relay 1"); };
    ASSERT_TRUE(WaitFor([&] { return cycles() == 1; }, 100000)) << Diagnostics();
    // Answered by the unit, so used: a cycle the reload's stop dropped would be given back.
    ASSERT_TRUE(m_sim->WaitForTranscriptLine("TX 02 05", 10000)) << Diagnostics();

    ASSERT_TRUE(service->Signal(SIGHUP));
    const auto failures = [&] { return CountOf(Log(), "unable to communicate with 10.255.0.1"); };
    const std::size_t failuresBefore = failures();
    ASSERT_TRUE(WaitFor([&] { return failures() > failuresBefore; }, 100000)) << Diagnostics();
    ASSERT_TRUE(service->Signal(SIGTERM));
    ASSERT_NE(service->WaitForExit(5000), -1);
    // On a slow machine the answer may still have been on its way when the reload stopped the
    // link; that cycle was given back, as it should, and may be used again.
    EXPECT_EQ(cycles(), 1u + CountOf(Log(), "Relay 1 power cycle not sent")) << Log();
    EXPECT_NE(ReadWholeFile(SettingsPath()).find("<CurrentResetCount>3</CurrentResetCount>"), std::string::npos);
}

// STATUS= follows the engine's reachability both ways: a pulled unit is "not answering" and a
// unit plugged back is asked at once, without waiting for the half-hourly poll.
TEST_F(ServiceProgramTest, StatusFollowsAUnitPulledAndPluggedBackWithinSeconds)
{
    NotifyListener manager(m_folder.Root() + "/notify");
    ::setenv("NOTIFY_SOCKET", (m_folder.Root() + "/notify").c_str(), 1);
    auto service = StartService();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(WaitFor([&] { return Polled(*m_sim); }, 15000)) << Diagnostics();
    const auto latest = [&] { return manager.With("STATUS=").back().text; };
    ASSERT_TRUE(WaitFor([&] { return latest().find("; unit answering") != std::string::npos; }, 10000)) << latest();

    ASSERT_TRUE(m_sim->Command("hangup"));
    ASSERT_TRUE(WaitFor([&] { return latest().find("unit not answering") != std::string::npos; }, 15000)) << latest();
    ASSERT_TRUE(m_sim->Command("replug"));
    const auto plugged = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return latest().find("; unit answering") != std::string::npos; }, 15000)) << latest();
    EXPECT_LT(Clock::now() - plugged, milliseconds(15000));
    EXPECT_NE(Log().find(",Event,The unit answers again after "), std::string::npos) << Log();
    ASSERT_TRUE(service->Signal(SIGTERM));
    EXPECT_NE(service->WaitForExit(5000), -1);
}
