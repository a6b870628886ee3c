/*
 * Ties a load to the saves after it: Load remembers the file name and whether a problem was
 * reported, and Save uses both to decide if the old file must be kept.
 */
#include "SettingsFile.h"

#include <exception>

#include "FileReplace.h"

int CSettingsFile::Load(Settings &settings, const std::string &fileName, ScreenSize screen)
{
    loadedFrom = fileName;
    const int result = settings.Read(fileName, screen, &loadProblem);
    // Judged by the problem text, not the result: a missing or empty file also returns 2 but
    // leaves nothing to keep.
    keepOnSave = !loadProblem.empty();
    return result;
}

std::string CSettingsFile::BackupName() const
{
    return KeptNameFor(loadedFrom, BackupSuffix);
}

int CSettingsFile::Save(const Settings &settings, const std::string &fileName)
{
    saveError.clear();
    keptAs.clear();
    try {
        ReplaceOptions options;
        options.reserve = &reserve;
        if (keepOnSave && fileName == loadedFrom)
            options.keepOldWithSuffix = BackupSuffix;
        const ReplaceResult result = ReplaceFile(fileName, settings.ToJsonText(), options);
        // A failed save leaves keepOnSave set, so a retry still keeps the old file.
        if (!result.written) {
            saveError = result.error;
            return 1;
        }
        keptAs = result.keptAs;
        // Kept once; later saves of the run replace our own file.
        keepOnSave = false;
        return 0;
    } catch (const std::exception &error) {
        saveError = error.what();
        return 1;
    }
}
