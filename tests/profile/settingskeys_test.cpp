// The settings file's keys: a line no reader takes is named, with the known key nearest to
// it, on the line it is on; everything the desktop, a bench and a station write or read passes
// without a word.

#include "profile/settingskeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile/connectionprofile.h"
#include "profile/generations.h"
#include "profile/nearestname.h"

namespace {

std::vector<std::string> Notes(const std::string& text) {
    ConnectionProfile profile;
    profile.SetText(text);
    std::vector<std::string> notes;
    for (const SettingsNote& note : CheckSettingsKeys(profile))
        notes.push_back("line " + std::to_string(note.line) + ": " + note.text);
    return notes;
}

struct MisspeltCase {
    std::string line;
    std::string note; // "" for none
};

// A station's keys as a technician mistypes them: a letter left out, two swapped, a '_'
// added, the case changed.
TEST(SettingsKeys, AMistypedKeyIsNamedWithTheNearestKnownOne) {
    const MisspeltCase cases[] = {
        {"METRIC=/run/nvx310-upgrader/station.prom",
         "unknown key METRIC= (did you mean METRICS=?)"},
        {"ONEDN=/usr/local/bin/lamp", "unknown key ONEDN= (did you mean ONEND=?)"},
        {"WACTH=/dev/serial/by-id", "unknown key WACTH= (did you mean WATCH=?)"},
        {"FIRMWARE_DIR=/srv/firmware", "unknown key FIRMWARE_DIR= (did you mean FIRMWAREDIR=?)"},
        {"firmware_keys=keys", "unknown key firmware_keys= (did you mean FIRMWAREKEYS=?)"},
        {"STOPAFTR=3", "unknown key STOPAFTR= (did you mean STOPAFTER=?)"},
        {"STATIONS=Bench 1", "unknown key STATIONS= (did you mean STATION=?)"},
        // Too far from every key for a guess.
        {"COLOUR=red", "unknown key COLOUR="},
        // A COM number the program never maps.
        {"COM1000=/dev/ttyUSB0", "COM1000= is out of range: COMn= takes n from 1 to 999"},
        {"COM0=/dev/ttyUSB0", "COM0= is out of range: COMn= takes n from 1 to 999"},
        // No '=' at all; a control byte is shown.
        {"METRICS /run/x", "\"METRICS /run/x\" is no NAME=VALUE line"},
        {"WATCH\x01=/dev", "unknown key WATCH\\x01= (did you mean WATCH=?)"},
        // Known keys in any case; comments and blank lines.
        {"metrics=/run/x", ""},
        {"# METRIC=/run/x", ""},
        {"; old setting", ""},
        {"   ", ""},
        {"", ""},
    };
    for (const MisspeltCase& c : cases) {
        const std::vector<std::string> notes = Notes("FWV=R7.47.0\r\n" + c.line + "\r\n");
        if (c.note.empty())
            EXPECT_TRUE(notes.empty()) << c.line << ": " << (notes.empty() ? "" : notes[0]);
        else
            EXPECT_EQ(notes, std::vector<std::string>{"line 2: " + c.note}) << c.line;
    }
}

// What the desktop writes (the dialog's nine lines, the window's place, a mapped COM number,
// a slot's name) and every key of a station: nothing to say about any of them.
TEST(SettingsKeys, EveryKeyTheProgramWritesOrReadsPasses) {
    EXPECT_EQ(Notes("TYPE=COM\r\nCOMPORT=3\r\nFWV=R7.47.0\r\nBAUDRATE=19200\r\nDATABITS=8\r\n"
                    "STOPBITS=1\r\nPARITY=0\r\nFLOWCONTROL=2\r\nDEVICETYPE=1\r\n"
                    "FIRMWAREDIR=/srv/fw\r\nWINDOWPLACE=AdnQywADAAAAAAA=\r\n"
                    "COM5=/dev/ttyAMA0\r\nCOM999=rfc2217://bench3:7001\r\n"
                    "SLOT:pci-0000:00:14.0-usb-0:1.3:1.0-port0=Bay 3\r\n"),
              std::vector<std::string>{});
    EXPECT_EQ(Notes("FIRMWAREKEYS=keys\nWATCH=/dev/serial/by-id\nONSTART=lamp.sh\nONEND=lamp.sh\n"
                    "METRICS=/run/station.prom\nSTATION=Bench 1\nSTOPAFTER=3\n"),
              std::vector<std::string>{});
    for (const SettingsKey& key : KnownSettingsKeys()) {
        const std::string name(key.name);
        EXPECT_TRUE(IsKnownSettingsKey(key.form == SettingsKeyForm::Plain      ? name
                                       : key.form == SettingsKeyForm::Numbered ? name + "7"
                                                                               : name + "link"))
            << name;
    }
    // A family's stem alone is no key.
    EXPECT_FALSE(IsKnownSettingsKey("COM"));
    EXPECT_FALSE(IsKnownSettingsKey("SLOT:"));
}

// Each note is on the line of its entry, however the lines end, comments counted.
TEST(SettingsKeys, ANoteNamesTheLineItIsOn) {
    EXPECT_EQ(Notes("# station\n\nDEVICETYPE=1\rMETRIC=/x\r\nSTATION=a\nWACTH=/y"),
              (std::vector<std::string>{"line 4: unknown key METRIC= (did you mean METRICS=?)",
                                        "line 6: unknown key WACTH= (did you mean WATCH=?)"}));
    ConnectionProfile profile;
    profile.SetText("\xEF\xBB\xBF# a\r\nfwv=R7.47.0\r\nDEVICETYPE=III\r\nDEVICETYPE=0\r\n");
    EXPECT_EQ(SettingsLineOf(profile, "DEVICETYPE"), 3); // the first, which every reader takes
    EXPECT_EQ(SettingsLineOf(profile, "FWV"), 2);
    EXPECT_EQ(SettingsLineOf(profile, "WATCH"), 0);
}

TEST(SettingsKeys, DeviceTypeChoicesFollowTheGenerations) {
    const std::string choices = DeviceTypeChoices();
    for (const DeviceGeneration& g : kDeviceGenerations)
        EXPECT_NE(choices.find(std::to_string(g.settingsValue) + " (" + std::string(g.name) + ")"),
                  std::string::npos)
            << choices;
    EXPECT_EQ(choices, "0 (NVX-310 II) or 1 (NVX-310 III)");
}

TEST(NearestName, CountsEditsAndKeepsToItsBound) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    for (const Case& c : {Case{"METRIC", "METRICS", 1}, Case{"WACTH", "WATCH", 2},
                          Case{"", "FWV", 3}, Case{"FWV", "FWV", 0}, Case{"--typ", "--type", 1}})
        EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(NearestName("WACTH", {"WATCH", "METRICS"}, 2), "WATCH");
    EXPECT_EQ(NearestName("WACTH", {"WATCH", "METRICS"}, 1), "");
    // A tie goes to the first.
    EXPECT_EQ(NearestName("ONE", {"ONEX", "ONEY"}, 2), "ONEX");
}

} // namespace
