// Start-up and shutdown of an interactive run on the headless host, with the real name
// service pointed at a port that refuses: settings saved after the window, the farewell
// shown, the work files gone.
#include "app/command_line.h"
#include "app/program.h"
#include "app/startup.h"
#include "stores/settings.h"
#include "tests/ui/window_fixture.h"
#include "ui/dialogs.h"

#include <filesystem>

namespace tandril::test {
namespace {

class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override { m_chdir.emplace(dir.path()); }
    void TearDown() override { m_chdir.reset(); }

    bool workFilesLeft() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().filename().string().rfind("~td-", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Waits for the farewell, checks it and closes it.
    void closeFarewell()
    {
        HeadlessDialog* farewell = windows.waitForDialog("THANKS_DIALOG");
        ASSERT_NE(farewell, nullptr);
        EXPECT_TRUE(windows.waitUntil([&] { return farewell->timerActive(kFarewellTimerId); }));
        windows.click(kIdOk);
    }

    TempDir dir;
    HeadlessWindowSystem windows;

private:
    std::optional<ScopedChdir> m_chdir;
};

TEST_F(StartupTest, AnInteractiveRunSavesItsChangesAndSaysFarewell)
{
    dir.write("tandril.ini", "[general]\r\nname_servers=127.0.0.1:1\r\nlookup_timeout_ms=200\r\n"
                             "lookup_tries=1\r\n");
    int status = -5;
    std::thread program([&] { status = runTandril(windows, CommandLine()); });

    ASSERT_NE(windows.waitForDialog("TANDRIL_DIALOG"), nullptr);
    EXPECT_TRUE(workFilesLeft());
    windows.click(534); // the reverse batch's output options
    ASSERT_NE(windows.waitForDialog("OUTPUT_OPTIONS_DIALOG"), nullptr);
    windows.click(kIdOptionsOnlyFound);
    windows.click(kIdOk);
    ASSERT_NE(windows.waitForDialog("TANDRIL_DIALOG"), nullptr);
    windows.click(574); // Exit
    closeFarewell();
    program.join();

    EXPECT_EQ(status, 0);
    const std::string settings = dir.read("tandril.ini");
    EXPECT_NE(settings.find("name_servers=127.0.0.1:1"), std::string::npos) << settings;
    const std::size_t section = settings.find("[OPTION01]");
    ASSERT_NE(section, std::string::npos) << settings;
    EXPECT_NE(settings.find("list_only_found=1", section), std::string::npos) << settings;
    EXPECT_FALSE(workFilesLeft());
    EXPECT_TRUE(windows.boxes().empty());
}

TEST_F(StartupTest, ANameServiceThatCannotStartShowsTheBoxAndStillSaves)
{
    dir.write("tandril.ini", "[general]\r\nname_servers=no such server\r\n");
    int status = -5;
    std::thread program([&] { status = runTandril(windows, CommandLine()); });
    closeFarewell();
    program.join();

    EXPECT_EQ(status, 0);
    const auto boxes = windows.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Could not load Windows Sockets DLL.");
    EXPECT_EQ(boxes[0].caption, windowTitle());
    EXPECT_EQ(boxes[0].icon, BoxIcon::Error);
    EXPECT_NE(dir.read("tandril.ini").find("cache_duration_minutes="), std::string::npos);
    EXPECT_FALSE(workFilesLeft());
}

// An unattended run in the window (not the console) ends with the same statuses: no server
// answered, and a probe range that would wrap.
TEST_F(StartupTest, UnattendedWindowRunsExitAsTheConsoleDoes)
{
    dir.write("tandril.ini", "[general]\r\nname_servers=127.0.0.1:1\r\nlookup_timeout_ms=200\r\n"
                             "lookup_tries=1\r\n");
    dir.write("in.txt", "192.0.2.1\n192.0.2.2\n");
    const struct
    {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=o.txt"},                      3},
        {{"/probe", "/probestartaddr=10.0.0.9", "/probeendaddr=10.0.0.1", "/probenetlog=n.log"}, 2},
        {{"/revbatch", "/revbatchinfile=absent.txt", "/revbatchoutfile=o.txt"},                  1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        EXPECT_EQ(runTandril(windows, CommandLine(row.args)), row.status);
        EXPECT_FALSE(workFilesLeft());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "n.log"));
}

// A tandril.ini that cannot be read (here a folder, which root cannot read either): the
// window says so once and goes on with the defaults, and nothing is written over it.
TEST_F(StartupTest, AnUnreadableSettingsFileIsShownOnceAndTheWindowGoesOnWithDefaults)
{
    std::filesystem::create_directory(dir.path() / "tandril.ini");
    int status = -5;
    std::thread program([&] { status = runTandril(windows, CommandLine()); });
    ASSERT_NE(windows.waitForDialog("TANDRIL_DIALOG"), nullptr);
    windows.click(574); // Exit
    closeFarewell();
    program.join();

    EXPECT_EQ(status, 0);
    std::size_t shown = 0;
    for (const auto& box : windows.boxes()) {
        if (box.text == "Cannot open file: " + dir.file("tandril.ini")) {
            EXPECT_EQ(box.caption, "Can't open");
            ++shown;
        }
    }
    EXPECT_EQ(shown, 1u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tandril.ini"));
    EXPECT_FALSE(workFilesLeft());
}

} // namespace
} // namespace tandril::test
