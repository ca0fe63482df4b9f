// Identifiers of Zevrin.exe's resources, shared by the resource script and
// the code that loads them.
#pragma once

#define IDD_PROGRESS 100
#define IDI_ZEVRIN 130
// The title that the application framework looks up for an unnamed
// application.
#define IDS_APP_TITLE 57344
