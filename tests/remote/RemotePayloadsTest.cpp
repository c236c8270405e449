#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "device/QuillmereDeviceStatus.h"
#include "remote/JsonWriter.h"
#include "remote/RemoteConfig.h"
#include "remote/RemotePayloads.h"
#include "tests/support/TempDataFolder.h"
#include "core/DirectoryTree.h"

TEST(RemotePayloads, StringsAlwaysMakeValidJsonWhateverTheBytes)
{
    std::string out;
    CJsonWriter::AppendEscaped(out, std::string("a\"b\\c\n\x01\x7F", 8));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\\u007f\"");

    out.clear();
    CJsonWriter::AppendEscaped(out, "caf\xC3\xA9 \xE2\x82\xAC");   // well-formed UTF-8 stays
    EXPECT_EQ(out, "\"caf\xC3\xA9 \xE2\x82\xAC\"");

    // Latin-1, a cut sequence, an overlong form and a surrogate each become U+FFFD.
    out.clear();
    CJsonWriter::AppendEscaped(out, "\xE9|\xE2\x82|\xC0\xAF|\xED\xA0\x80");
    EXPECT_EQ(out, "\"\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|"
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(RemotePayloads, LogLinesKeepTheirWholeDescription)
{
    std::string time, level, text;
    ASSERT_TRUE(SplitLogEntry("12/9/2026 10:00:01 AM,Event,Relay 1 (A, B) switched on by operator\n", time, level, text));
    EXPECT_EQ(time, "12/9/2026 10:00:01 AM");
    EXPECT_EQ(level, "Event");
    EXPECT_EQ(text, "Relay 1 (A, B) switched on by operator");
    EXPECT_FALSE(SplitLogEntry("no commas at all\n", time, level, text));
    EXPECT_EQ(EventJson(time, level, "x"), "{\"time\":\"12/9/2026 10:00:01 AM\",\"level\":\"Event\",\"text\":\"x\"}");
}

TEST(RemotePayloads, StatusShowsWhatIsNotAvailableAsNull)
{
    CQuillmereDeviceStatus status;
    const std::string fresh = StatusJson(status, {{1, "ISP \"Equipment\"", 1, -1}}, {});
    EXPECT_EQ(fresh, "{\"clock\":null,\"uptime\":0,\"firmware\":null,\"iccid\":null,\"gsm\":\"inactive\","
                     "\"rssi_dbm\":null,\"radio_type\":\"2G\",\"door\":\"closed\",\"relays\":[{\"index\":1,"
                     "\"name\":\"ISP \\\"Equipment\\\"\",\"permission\":\"Cycle\",\"state\":null}],"
                     "\"link_error\":null}");

    status.SetRssi(-73);
    status.SetFirmware(2, 1, 7);
    status.SetRadioType(CQuillmereDeviceStatus::RadioTypeNotAvailable);
    status.SetDoorOpen(true);
    const std::string later = StatusJson(status, {{3, "", -1, 1}}, "Error for RSSI command Time-out");
    EXPECT_NE(later.find("\"firmware\":\"2.1.7\""), std::string::npos) << later;
    EXPECT_NE(later.find("\"rssi_dbm\":-73"), std::string::npos) << later;
    EXPECT_NE(later.find("\"radio_type\":null"), std::string::npos) << later;
    EXPECT_NE(later.find("\"door\":\"open\""), std::string::npos) << later;
    EXPECT_NE(later.find("{\"index\":3,\"name\":\"\",\"permission\":null,\"state\":\"OFF\"}"), std::string::npos)
        << later;
    EXPECT_NE(later.find("\"link_error\":\"Error for RSSI command Time-out\""), std::string::npos) << later;

    // The page's rules: no signal at -1000 and below; a permission outside the table reads as
    // "On/Off", so discovery offers a switch and no power-cycle button for it.
    status.SetRssi(-1000);
    const std::string weak = StatusJson(status, {{2, "", 7, 0}}, {});
    EXPECT_NE(weak.find("\"rssi_dbm\":null"), std::string::npos) << weak;
    EXPECT_NE(weak.find("\"permission\":\"On/Off\""), std::string::npos) << weak;
    CRemoteConfig config;
    config.Site = "s";
    config.Commands = true;
    config.Discovery = true;
    std::string kinds;
    for (const auto& [topic, payload] : DiscoveryConfigs(config, {{2, "", 7, 0}}, {}, {}))
        if (topic.find("relay2") != std::string::npos)
            kinds += topic.substr(topic.find('/') + 1, topic.find('/', topic.find('/') + 1) - topic.find('/') - 1) + ' ';
    EXPECT_EQ(kinds, "switch ");
}

TEST(RemotePayloads, MonitorStateSaysWhichCheckAndWhatFailed)
{
    CRemoteMonitorView view;
    view.Target = "http://admin:s3cret@10.0.0.9:8080/";   // the broker never gets the password
    view.Kind = "http";
    view.Failures = 2;
    view.LastResult = "HTTP 503";
    EXPECT_EQ(MonitorJson(view), "{\"name\":\"\",\"target\":\"http://admin:***@10.0.0.9:8080/\",\"kind\":\"http\","
                                 "\"failures\":2,"
                                 "\"resets_used\":0,\"limit\":0,\"last_result\":\"HTTP 503\",\"state\":\"failing\"}");
    // Before its first check a failing count is all there is to go by.
    view.LastResult.clear();
    EXPECT_NE(MonitorJson(view).find("\"last_result\":\"no answer\""), std::string::npos);
}

TEST(RemotePayloads, DiscoveryFitsHomeAssistant)
{
    CRemoteConfig config;
    config.Site = "s";
    config.Commands = true;
    config.DiscoveryPrefix = "ha/test";
    // Relay 5 may be switched and cycled, but the unit has no relay 5 to command.
    const auto configs = DiscoveryConfigs(config, {{1, "", 0, 0}, {5, "", 0, -1}}, {"Router/1"},
                                          {"2.1.7", "8988"});
    std::map<std::string, std::string> byTopic(configs.begin(), configs.end());
    const auto entity = [&](const std::string& component, const std::string& id) {
        const auto found = byTopic.find("ha/test/" + component + "/quillmere_s/" + id + "/config");
        return found == byTopic.end() ? std::string("(none)") : found->second;
    };
    EXPECT_NE(entity("switch", "relay1"), "(none)");
    EXPECT_NE(entity("button", "relay1_cycle"), "(none)");
    EXPECT_EQ(entity("switch", "relay5"), "(none)");
    EXPECT_EQ(entity("button", "relay5_cycle"), "(none)");
    EXPECT_NE(entity("binary_sensor", "relay5"), "(none)");

    const std::string signal = entity("sensor", "signal");
    for (const char* field : {"\"sw_version\":\"" QM_VERSION "\"", "\"hw_version\":\"2.1.7\"",
                              "\"serial_number\":\"8988\"", "\"entity_category\":\"diagnostic\"",
                              "\"state_class\":\"measurement\"", "is number"})
        EXPECT_NE(signal.find(field), std::string::npos) << field << " in " << signal;
    for (const char* id : {"uptime", "firmware", "gsm"})
        EXPECT_NE(entity("sensor", id).find("\"entity_category\":\"diagnostic\""), std::string::npos) << id;

    // A network monitor is a problem on its own (escaped) topic, named as the settings name it.
    const std::string router = entity("binary_sensor", "monitor_Router_2f1");
    EXPECT_NE(router.find("\"state_topic\":\"quillmere/s/monitor/Router%2F1/state\""), std::string::npos) << router;
    EXPECT_NE(router.find("\"device_class\":\"problem\""), std::string::npos) << router;
    EXPECT_NE(router.find("\"name\":\"Router/1\""), std::string::npos) << router;

    // Before the unit answered, the device block has no firmware or ICCID at all.
    const auto fresh = DiscoveryConfigs(config, {}, {}, {});
    EXPECT_EQ(fresh.front().second.find("hw_version"), std::string::npos);
    EXPECT_EQ(fresh.front().second.find("serial_number"), std::string::npos);
}

// Every template the discovery sends, rendered by Jinja2 (as Home Assistant does) with the
// states this program publishes: what each entity would show.
TEST(RemotePayloads, EveryTemplateShowsWhatTheStatesSay)
{
    CRemoteConfig config;
    config.Site = "s";
    config.Commands = true;
    std::string cases = "{\"configs\":[";
    bool first = true;
    for (const auto& [topic, payload] : DiscoveryConfigs(config, {{1, "", 0, 0}}, {"Web cam"}, {"2.1.7", "8988"}))
    {
        cases += (first ? "" : ",") + payload;
        first = false;
    }
    // The unit before it told anything, then with every field known.
    CQuillmereDeviceStatus status;
    std::vector<std::string> statuses = {StatusJson(status, {}, {})};
    status.SetRssi(-71);
    status.SetFirmware(2, 1, 7);
    status.SetDoorOpen(true);
    status.SetUptime(3600);
    status.SetGsmActive(true);
    statuses.push_back(StatusJson(status, {}, {}));
    // A monitor never checked; failing with its count started again at the threshold; having
    // power-cycled its relay; out of resets; answering again.
    std::vector<std::string> monitors;
    for (const auto& [failures, resets, result] : std::vector<std::tuple<int, int, std::string>>{
             {0, 0, ""}, {0, 0, "no answer"}, {1, 1, "timeout"}, {0, 3, "timeout"}, {0, 0, "ok"}})
    {
        CRemoteMonitorView view;
        view.EventName = "Web cam";
        view.Limit = 3;
        view.Failures = failures;
        view.ResetsUsed = resets;
        view.LastResult = result;
        monitors.push_back(MonitorJson(view));
    }
    const auto list = [](const std::vector<std::string>& payloads) {
        std::string text = "[";
        for (const std::string& payload : payloads)
        {
            if (text.size() > 1)
                text += ",";
            CJsonWriter::AppendEscaped(text, payload);
        }
        return text + "]";
    };
    cases += "],\"states\":{\"quillmere/s/status\":" + list(statuses) +
             ",\"quillmere/s/monitor/Web cam/state\":" + list(monitors) + "}}";
    TempDataFolder folder;
    const std::string input = folder.Root() + "/cases.json";
    WriteWholeFile(input, cases);

    const std::string command =
        "python3 " + std::string(QM_SOURCE_DIR) + "/tests/remote/render-templates.py " + input + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << output;
    std::map<std::string, std::vector<std::string>> shown;
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    {
        const std::string line = output.substr(start, end - start);
        const auto tab = line.find('\t');
        shown[line.substr(0, tab)].push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    using Shown = std::vector<std::string>;
    // "None" is what Home Assistant reads as unknown, for a text sensor as for a number.
    EXPECT_EQ(shown["quillmere_s_signal"], (Shown{"None", "-71"}));
    EXPECT_EQ(shown["quillmere_s_firmware"], (Shown{"None", "2.1.7"}));
    EXPECT_EQ(shown["quillmere_s_uptime"], (Shown{"0", "3600"}));
    EXPECT_EQ(shown["quillmere_s_gsm"], (Shown{"inactive", "active"}));
    EXPECT_EQ(shown["quillmere_s_door"], (Shown{"OFF", "ON"}));
    // On from the first failure until the target answers, whatever the count does meanwhile.
    EXPECT_EQ(shown["quillmere_s_monitor_Web_20cam"], (Shown{"OFF", "ON", "ON", "ON", "OFF"}));
    EXPECT_EQ(shown.size(), 6u) << output;
}
