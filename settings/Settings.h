#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Size of the primary screen in pixels, which the loader fits the stored
// window placement into.
struct ScreenSize {
    int32_t width = 0;
    int32_t height = 0;
};

// Everything that survives a restart. A plain value: it checks nothing, and
// copies and assignments take every field.
class Settings {
public:
    struct _frmMain {
        int32_t AppPositionX = 30;
        int32_t AppPositionY = 30;
        int32_t AppHeight = 300;
        int32_t AppWidth = 350;
        bool Maximized = false;
        bool AlwaysOnTop = false;
        // The memberships window's columns in the order shown, each with
        // its width: "Line=40,Group=130,..."; empty: as the window sizes them.
        std::string MembershipColumns;
        // A desktop notification when groups fall silent or go missing.
        bool Notifications = true;
    };

    struct _Logging {
        bool LogToFile = false;
        bool Flush = false;
        int32_t MaxFileSize = DefaultMaxFileSize;
        uint32_t MaxUiLogLines = 5000;
    };

    struct _Multicast {
        std::string bindAddress = "0.0.0.0";
        std::vector<std::string> groups{"224.0.1.75"};
    };

    static constexpr int32_t DefaultMaxFileSize = 10485760;
    // A stored log size limit above this is taken for a damaged value.
    static constexpr int32_t MaxFileSizeLimit = 1073741824;

    // Loads the JSON settings file. 0: loaded; 1: a value could not be
    // converted and loading stopped there; 2: no readable JSON document.
    // `problem`, when given, says why a file that is there and not empty was
    // not taken whole (the parser's message with line and column, or the
    // system's reason), and is empty otherwise.
    int Read(const std::string &fileName, ScreenSize screen, std::string *problem = nullptr);
    // Loads the settings from the text of a settings file, as Read does
    // once it has read the file: same results, same problems.
    int ReadText(std::string text, ScreenSize screen, std::string *problem = nullptr);

    // Replaces the settings file as a whole. 0: written; 1: the previous
    // file is left as it was.
    int Write(const std::string &fileName) const;
    // As above; `error` says why, in the system's words, when the result is 1.
    int Write(const std::string &fileName, std::string &error) const;

    // The settings document exactly as Write puts it into the file.
    std::string ToJsonText() const;

    _frmMain frmMain;
    _Logging Logging;
    _Multicast multicast;
};

extern Settings appSettings;
