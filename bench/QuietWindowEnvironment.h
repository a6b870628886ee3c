#pragma once

#include <filesystem>

#include <QString>

#include "FormMain.h"

// The real windows' environment with their settings and log file in `dir`
// and no box ever waiting for an answer, for benchmarks that drive them.
inline TfrmMain::Environment QuietWindowEnvironment(const std::filesystem::path &dir)
{
    TfrmMain::Environment environment =
        TfrmMain::Environment::System((dir / "velmora.json").string(), (dir / "velmora.log").string());
    environment.showWarning = [](const QString &, const QString &) {};
    return environment;
}
