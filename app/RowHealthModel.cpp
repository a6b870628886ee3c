/*
 * Lays a health state over a source table without changing its rows or columns. Each request for a
 * health-dependent role asks the callback for the row's state afresh and turns it into a number,
 * tint, icon or text; other requests pass through to the source. Since the state column depends on
 * data in other columns, changes there are announced for it as well.
 */
#include "RowHealthModel.h"

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QStyle>

namespace {

// The hue a state is tinted with; none for a row that needs nothing.
QColor Hue(RowHealth health)
{
    switch (health) {
    case RowHealth::Receiving:
        return QColor(40, 160, 60);
    case RowHealth::Silent:
    case RowHealth::NeverReceived:
    case RowHealth::Loss:
        return QColor(230, 160, 0);
    case RowHealth::Missing:
    case RowHealth::Refused:
    case RowHealth::NotRequested:
        return QColor(220, 40, 40);
    case RowHealth::Joined:
        break;
    }
    // An invalid colour stands for no tint; data() tests for it.
    return {};
}

// Linear blend per channel: a share of 0 gives the base, 1 the hue. With white, a red hue's green
// channel of 40 and a share of 0.18, green becomes 0.82 + 0.157 * 0.18, about 0.85.
QColor Mix(const QColor &base, const QColor &hue, double share)
{
    return QColor::fromRgbF(static_cast<float>(base.redF() * (1 - share) + hue.redF() * share),
                            static_cast<float>(base.greenF() * (1 - share) + hue.greenF() * share),
                            static_cast<float>(base.blueF() * (1 - share) + hue.blueF() * share));
}

QStyle::StandardPixmap IconOf(RowHealth health)
{
    switch (health) {
    case RowHealth::Receiving:
        return QStyle::SP_DialogApplyButton;
    case RowHealth::Joined:
        return QStyle::SP_MessageBoxInformation;
    case RowHealth::Silent:
    case RowHealth::NeverReceived:
    case RowHealth::Loss:
        return QStyle::SP_MessageBoxWarning;
    case RowHealth::Missing:
    case RowHealth::Refused:
    case RowHealth::NotRequested:
        break;
    }
    return QStyle::SP_MessageBoxCritical;
}

} // namespace

TRowHealthModel::TRowHealthModel(int column, std::function<RowHealth(int row)> health, QObject *parent)
    : QIdentityProxyModel(parent), stateColumn(column), healthOf(std::move(health))
{
}

void TRowHealthModel::setSourceModel(QAbstractItemModel *model)
{
    QIdentityProxyModel::setSourceModel(model);
    if (!model)
        return;
    // The traffic columns change with every report, and the health with
    // them; named roles without the sort's keep a sort by state in place.
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                // The base class already forwards a range that covers the state column, so only
                // ranges wholly to one side of it need the extra signal. With the state in column
                // 5, a change in 7 to 9 adds one for column 5, a change in 4 to 6 does not.
                if (topLeft.isValid() && (topLeft.column() > stateColumn || bottomRight.column() < stateColumn))
                    emit dataChanged(index(topLeft.row(), stateColumn), index(bottomRight.row(), stateColumn),
                                     {Qt::DisplayRole, Qt::DecorationRole, Qt::BackgroundRole, HealthRole});
            });
}

QString TRowHealthModel::StateText(RowHealth health, const QString &sourceState, const QString &lossText)
{
    switch (health) {
    case RowHealth::Receiving:
    case RowHealth::Silent:
    case RowHealth::NeverReceived:
        return HealthWord(health);
    case RowHealth::Loss:
        return lossText.isEmpty() ? QString(HealthWord(health)) : QString("%1 %2").arg(HealthWord(health), lossText);
    // The remaining states keep the source's words, which can carry details that a single health
    // word would drop.
    default:
        return sourceState;
    }
}

QVariant TRowHealthModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    // Health and tint apply in every column, so the whole row is coloured; text, icon and sort
    // value are replaced in the state column only.
    const bool ours = role == HealthRole || role == Qt::BackgroundRole
        || (index.column() == stateColumn && (role == Qt::DisplayRole || role == Qt::DecorationRole || role == Qt::UserRole));
    if (!ours)
        return QIdentityProxyModel::data(index, role);
    const RowHealth health = healthOf(index.row());
    switch (role) {
    case HealthRole:
        return static_cast<int>(health);
    case Qt::BackgroundRole: {
        const QColor hue = Hue(health);
        // An empty value leaves the view's own background in place.
        if (!hue.isValid())
            return {};
        const QColor base = QApplication::palette().color(QPalette::Base);
        // Stronger on a dark base, where a faint mix disappears.
        return Mix(base, hue, base.lightnessF() < 0.5 ? 0.28 : 0.18);
    }
    case Qt::DecorationRole:
        return QApplication::style()->standardIcon(IconOf(health));
    // Reached for both the display and the user role, so the two give the same text.
    default: {
        // Sorted as shown.
        const QString own = QIdentityProxyModel::data(index, Qt::DisplayRole).toString();
        // Read through the base class, as the source's value is wanted; an invalid one means no
        // measurement and leaves the text without a figure, while 12.34 becomes "12.3 %".
        const QVariant loss = QIdentityProxyModel::data(index, LossRole);
        return StateText(health, own, loss.isValid() ? QString::number(loss.toDouble(), 'f', 1) + " %" : QString());
    }
    }
}
