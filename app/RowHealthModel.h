#pragma once

#include <functional>

#include <QIdentityProxyModel>

#include "RowHealth.h"

// Shows each row's health: the state column says it in a word with an
// icon, and the whole row takes a tint of the state's colour, mixed into
// the palette's base so that it reads in light and dark palettes alike.
class TRowHealthModel final : public QIdentityProxyModel {
public:
    // `healthOf` gives a source row's health; `stateColumn` is where its word goes.
    TRowHealthModel(int stateColumn, std::function<RowHealth(int row)> healthOf, QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *model) override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The row's health as a number, for a filter or a test.
    static constexpr int HealthRole = Qt::UserRole + 10;
    // What the source model gives for a row's measured loss in percent (none: not measured).
    static constexpr int LossRole = Qt::UserRole + 11;
    // The text the state column shows for a health, given the source's own
    // state text (which names the reason of a refusal or the time of a loss).
    static QString StateText(RowHealth health, const QString &sourceState, const QString &lossText);

private:
    int stateColumn;
    std::function<RowHealth(int row)> healthOf;
};
