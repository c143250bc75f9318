#include "window/MenuUnit.h"

#include "window/Translations.h"

namespace kovrax {

TMenuForm::TMenuForm(QWidget* parent) : QWidget(parent, Qt::Tool) {
  setWindowTitle(QStringLiteral("MenuForm"));
  resize(115, 18);
  // What is left of a system menu without size, move and maximize.
  restore_ = menu_.addAction(Tr("Obnovi"));
  minimize_ = menu_.addAction(Tr("Pomanjšaj"));
  showLog_ = menu_.addAction(Tr("Pokaži dnevnik"));
  menu_.addSeparator();
  close_ = menu_.addAction(Tr("Zapri"));
  close_->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  UpdateForVisibility(false);
}

void TMenuForm::UpdateForVisibility(bool windowVisible) {
  minimize_->setEnabled(windowVisible);
  restore_->setEnabled(!windowVisible);
}

}  // namespace kovrax
