#include "StrictSettingsLoad.h"

#include <cerrno>
#include <cstring>

#include "FileText.h"
#include "Settings.h"
#include "StrictSettings.h"

std::string LoadSettingsStrictly(const std::string &fileName, Settings &settings)
{
    std::string text, reason;
    if (ReadFileText(fileName, text, reason) != 0)
        return "Cannot read the settings file " + fileName + ": " + reason;
    // A byte-order mark alone holds no more than an empty file. The text goes
    // to the loader as read, which takes a leading mark off itself.
    const size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (text.find_first_not_of(" \t\r\n", start) == std::string::npos)
        return "The settings file " + fileName + " is empty";

    // The window has no place here, so the screen the loader fits it into is
    // of no account; the record is never written back.
    std::string problem;
    const std::vector<SettingsProblem> problems = StrictSettingsProblems(text);
    if (settings.ReadText(std::move(text), ScreenSize{1920, 1080}, &problem) == 2)
        return "The settings file " + fileName + " is not a valid JSON document: " + problem;
    if (!problems.empty()) {
        std::string list;
        for (const SettingsProblem &each : problems)
            list += (list.empty() ? "" : "; ") + each.Text();
        return "The settings file " + fileName + " is not a valid settings file: " + list;
    }
    // What the strict check lets through, the loader takes whole.
    if (!problem.empty())
        return "The settings file " + fileName + " cannot be used: " + problem;
    return {};
}
