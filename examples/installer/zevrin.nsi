; An example setup that registers its product's filters with the filter
; manager through Zevrin.  It installs Zevrin.exe with its catalogue
; Zevrin.dat and the product's registration file, writes the list of the
; components the user selected, and runs Zevrin once with the four fields.
; Its uninstaller runs Zevrin again with /REMOVE, which takes those
; registrations out of the filter manager's file, then deletes the files.
;
; Build it from this folder (in the release zip, Zevrin.exe is two folders up):
;   makensis zevrin.nsi
; or name the folder of Zevrin.exe, the filter manager's file and the setup:
;   makensis -DZEVRIN_DIR=C:\Build -DFILTER_REGISTRY=C:\FM\registry.ini -DSETUP=C:\Out\setup.exe zevrin.nsi
; Run the setup silently with:
;   zevrin-example-setup.exe /S /D=C:\Program Files\Zevrin Example
; and its uninstaller silently with:
;   "C:\Program Files\Zevrin Example\uninstall.exe" /S

!ifndef SETUP
  !define SETUP "zevrin-example-setup.exe"
!endif

Unicode true
Name "Zevrin Example Filters"
OutFile "${SETUP}"
InstallDir "$PROGRAMFILES\Zevrin Example"
RequestExecutionLevel admin

!include "LogicLib.nsh"

!ifndef ZEVRIN_DIR
  !define ZEVRIN_DIR "..\.."
!endif
; The filter manager's registration file, created when it is missing.
!ifndef FILTER_REGISTRY
  !define FILTER_REGISTRY "$COMMONFILES\Zanto\Filter Manager\registry.ini"
!endif

Page components
Page directory
Page instfiles

; One section per component; the names are the ones Zevrin.dat gives the
; filters (a component counts as selected when its name is part of a line's
; text before the first comma).  The product's own filter files would be
; installed here.
Section "Document Filters" SecDocument
SectionEnd
Section /o "Spreadsheet Filters" SecSpreadsheet
SectionEnd
Section "Presentation Filters" SecPresentation
SectionEnd
Section /o "PDF Export Filters" SecPdfExport
SectionEnd

; Last, once the components are installed.
Section "-Register the filters"
  SetOutPath "$INSTDIR"
  File "${ZEVRIN_DIR}\Zevrin.exe"
  File "..\Zevrin.dat"
  File "/oname=filters.ini" "..\source.ini"

  FileOpen $0 "$INSTDIR\selection.txt" w
  ${If} ${SectionIsSelected} ${SecDocument}
    FileWrite $0 "Document Filters,selected$\r$\n"
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecSpreadsheet}
    FileWrite $0 "Spreadsheet Filters,selected$\r$\n"
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecPresentation}
    FileWrite $0 "Presentation Filters,selected$\r$\n"
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecPdfExport}
    FileWrite $0 "PDF Export Filters,selected$\r$\n"
  ${EndIf}
  FileClose $0

  ; Zevrin shows its "please wait" window unless the setup itself is silent.
  StrCpy $1 ""
  ${If} ${Silent}
    StrCpy $1 "/SILENT"
  ${EndIf}
  ; To learn afterwards what the merge did, add a log to the options:
  ;   StrCpy $1 '$1 /LOG="$TEMP\zevrin.log"'
  ; The whole text is Zevrin's one command line: its own path in quotes,
  ; then the four fields separated by "|" and not quoted, even where a path
  ; holds blanks (Zevrin would take the quotes as part of the name).  Zevrin
  ; always exits with 0, so there is no result to check.
  ExecWait '"$INSTDIR\Zevrin.exe" $INSTDIR\filters.ini | ${FILTER_REGISTRY} | $INSTDIR\selection.txt | $1'

  WriteUninstaller "$INSTDIR\uninstall.exe"
SectionEnd

; The same four fields with /REMOVE: the registration file the product
; installed with, the filter manager's file, and the selection list of the
; components being removed, here the one the setup wrote (all that this
; product installed).  A filter id that another product shares is removed
; only when this list names its component: an uninstaller that knows that
; another product still needs a component leaves that component out.
Section "Uninstall"
  StrCpy $1 "/REMOVE"
  ${If} ${Silent}
    StrCpy $1 "/SILENT /REMOVE"
  ${EndIf}
  ExecWait '"$INSTDIR\Zevrin.exe" $INSTDIR\filters.ini | ${FILTER_REGISTRY} | $INSTDIR\selection.txt | $1'

  Delete "$INSTDIR\Zevrin.exe"
  Delete "$INSTDIR\Zevrin.dat"
  Delete "$INSTDIR\filters.ini"
  Delete "$INSTDIR\selection.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
