#pragma once

#include <string>

#include "DescriptorReserve.h"
#include "Settings.h"

// Carries the settings file through one run. A file that is there but was
// not taken whole is never overwritten: the first save keeps it beside the
// new one under the first free backup name (velmora.json.bak, then
// velmora.json.bak.1, and so on), so no earlier backup is lost. The save runs on descriptors held back
// from the start, and both operations say why they fell short.
class CSettingsFile {
public:
    static constexpr const char *BackupSuffix = ".bak";

    // As Settings::Read, whose result it returns.
    int Load(Settings &settings, const std::string &fileName, ScreenSize screen);

    // As Settings::Write: 0 written, 1 not.
    int Save(const Settings &settings, const std::string &fileName);

    // Why the last load did not take the file whole; empty when it did, or
    // when there was no file or an empty one.
    const std::string &LoadProblem() const { return loadProblem; }
    // Where the file of the last load will be kept by the next save.
    std::string BackupName() const;

    // Why the last save failed, in the system's words.
    const std::string &SaveError() const { return saveError; }
    // Where the last save kept the file it did not overwrite; usually empty.
    const std::string &KeptAs() const { return keptAs; }

private:
    std::string loadedFrom;
    bool keepOnSave = false;
    std::string loadProblem;
    std::string saveError;
    std::string keptAs;
    CDescriptorReserve reserve;
};
