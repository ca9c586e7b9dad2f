/*
 * Sets up form layouts and combo boxes so that neither forces its parent to be as wide as its
 * longest label or entry.
 */
#include "dock/narrow_form.hpp"

#include <QComboBox>
#include <QFormLayout>

namespace kestrune {
namespace {

// The narrowest a choice box gets, in characters.
constexpr int narrowestChoice = 6;

} // namespace

QFormLayout* narrowForm(QWidget* parent) {
    auto* form = new QFormLayout(parent);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setVerticalSpacing(3);
    return form;
}

void fitNarrowDock(QComboBox* box) {
    // With this policy the width hint follows the minimum length set next, not the longest entry.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(narrowestChoice);
}

} // namespace kestrune
