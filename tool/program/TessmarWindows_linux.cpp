/*
 * Starts the Qt configuration windows: sets the help file's path, runs the process's Main with the
 * tool windows, and resets the shared globals only after the scoped objects are destroyed.
 */
#include "TessmarWindows.h"

#include <QApplication>

#include "Tessmar_dmProcess.h"
#include "Tessmar_uGlobal.h"
#include "Tessmar_uQtUserInterface.h"
#include "Tessmar_uToolWindows.h"
#include "ucPaths.h"

int RunToolWindows(int argc, char* argv[]) {
  using namespace kelvane;
  QApplication application(argc, argv);
  Global().HelpFilePath = HelpFilePathIn(ApplicationFolder());
  {
    TQtUserInterface ui;
    TdmProcess process(ui, ApplicationFolder(), QCoreApplication::applicationFilePath().toStdString());
    TToolWindows windows(process);
    process.Main(windows);
  }
  ResetGlobals();
  return 0;
}
