#include "ui/sheets/view/CreationSheet.h"

namespace brennix {

CreationSheet::CreationSheet(QWidget* parent) : Sheet(parent) {}

}  // namespace brennix
