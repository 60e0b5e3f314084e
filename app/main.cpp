#include <cstdio>
#include <exception>
#include <memory>

#include "app/application.h"
#include "app/mainfrm.h"

int main(int argc, char** argv) {
    std::unique_ptr<TApplication> application;
    try {
        application = std::make_unique<TApplication>(argc, argv);
        TMainFrm mainForm;
        mainForm.show();
        application->exec();
    } catch (const std::exception& e) {
        if (application)
            ShowErrorBox(QString::fromLocal8Bit(e.what()));
        else
            std::fprintf(stderr, "%s: %s\n", ApplicationTitle, e.what());
    }
    return 0;
}
