; An example setup that registers its product's filters with the filter
; manager through Zevrin, for the product's whole life.  It installs
; Zevrin.exe with its catalogue Zevrin.dat and the product's registration
; file into the product's own folder, writes the list of the components the
; user selected there, and runs Zevrin once with the four fields.  Its
; uninstaller runs Zevrin again with /REMOVE and the same files, which takes
; those registrations out of the filter manager's file, then deletes them.
; Run again over an installed copy (another version, other components, or
; the same as a repair), it first removes what that copy registered, with
; that copy's files, then installs as new.  docs/installers.md explains it.
;
; Build it from this folder (in the release zip, Zevrin.exe is two folders up):
;   makensis zevrin.nsi
; or name the folder of Zevrin.exe, the filter manager's file and the setup:
;   makensis -DZEVRIN_DIR=C:\Build -DFILTER_REGISTRY=C:\FM\registry.ini -DSETUP=C:\Out\setup.exe zevrin.nsi
; Other inputs: -DSOURCE=<registration file> -DCATALOGUE=<Zevrin.dat>.
; Run the setup silently with:
;   zevrin-example-setup.exe /S /COMPONENTS=Document,Presentation /D=C:\Program Files\Zevrin Example
; (/COMPONENTS= chooses the components; without it, the defaults) and its
; uninstaller silently, waiting for it, with:
;   "C:\Program Files\Zevrin Example\uninstall.exe" /S _?=C:\Program Files\Zevrin Example

!ifndef SETUP
  !define SETUP "zevrin-example-setup.exe"
!endif

Unicode true
Name "Zevrin Example Filters"
OutFile "${SETUP}"
InstallDir "$PROGRAMFILES\Zevrin Example"
RequestExecutionLevel admin

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "StrFunc.nsh"
${StrStr}

!ifndef ZEVRIN_DIR
  !define ZEVRIN_DIR "..\.."
!endif
!ifndef SOURCE
  !define SOURCE "..\source.ini"
!endif
!ifndef CATALOGUE
  !define CATALOGUE "..\Zevrin.dat"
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

; /COMPONENTS=Document,Spreadsheet,Presentation,PdfExport on the command
; line chooses the components (a silent setup has no page for them).
!macro ChooseSection SECTION WORD
  ${StrStr} $R2 $R1 ",${WORD},"
  ${If} $R2 == ""
    !insertmacro UnselectSection ${SECTION}
  ${Else}
    !insertmacro SelectSection ${SECTION}
  ${EndIf}
!macroend

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/COMPONENTS=" $R1
  ${IfNot} ${Errors}
    StrCpy $R1 ",$R1,"
    !insertmacro ChooseSection ${SecDocument} "Document"
    !insertmacro ChooseSection ${SecSpreadsheet} "Spreadsheet"
    !insertmacro ChooseSection ${SecPresentation} "Presentation"
    !insertmacro ChooseSection ${SecPdfExport} "PdfExport"
  ${EndIf}
FunctionEnd

; Last, once the components are installed.
Section "-Register the filters"
  ; Zevrin shows its "please wait" window unless the setup itself is silent.
  ; /EXITCODE makes its exit code tell whether the filter manager's file
  ; holds the result (0) or was left as it was (see docs/installers.md).
  StrCpy $1 "/EXITCODE"
  ${If} ${Silent}
    StrCpy $1 "/SILENT /EXITCODE"
  ${EndIf}
  ; To learn afterwards what a run did, add a log to the options:
  ;   StrCpy $1 '$1 /LOG="$TEMP\zevrin.log"'

  ; A copy is installed here already (an upgrade, a change of components,
  ; a repair): take out what it registered, with its own registration
  ; file, catalogue and selection list, before they are replaced.
  ${If} ${FileExists} "$INSTDIR\selection.txt"
  ${AndIf} ${FileExists} "$INSTDIR\Zevrin.exe"
    ExecWait '"$INSTDIR\Zevrin.exe" $INSTDIR\filters.ini | ${FILTER_REGISTRY} | $INSTDIR\selection.txt | $1 /REMOVE' $0
    ${If} $0 <> 0
      ; Nothing is replaced: the installed copy stays whole.
      DetailPrint "Zevrin could not remove the installed registrations (exit code $0)"
      SetErrorLevel $0
      Abort
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${ZEVRIN_DIR}\Zevrin.exe"
  File "/oname=Zevrin.dat" "${CATALOGUE}"
  File "/oname=filters.ini" "${SOURCE}"

  ; The selection list stays in the product's folder: the uninstaller
  ; needs the same list.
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

  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The whole text is Zevrin's one command line: its own path in quotes,
  ; then the four fields separated by "|" and not quoted, even where a path
  ; holds blanks (Zevrin would take the quotes as part of the name).
  ExecWait '"$INSTDIR\Zevrin.exe" $INSTDIR\filters.ini | ${FILTER_REGISTRY} | $INSTDIR\selection.txt | $1' $0
  ${If} $0 <> 0
    ; The files stay, so that the uninstaller or a second run of the setup
    ; works; the setup ends with Zevrin's code.
    DetailPrint "Zevrin could not register the filters (exit code $0)"
    SetErrorLevel $0
    Abort
  ${EndIf}
SectionEnd

; The same four fields with /REMOVE: the registration file the product
; installed with, the filter manager's file, and the selection list of the
; components being removed, here the one the setup wrote (all that this
; product installed).  A filter id that another product shares is removed
; only when this list names its component: an uninstaller that knows that
; another product still needs a component leaves that component out.
Section "Uninstall"
  StrCpy $1 "/REMOVE /EXITCODE"
  ${If} ${Silent}
    StrCpy $1 "/SILENT /REMOVE /EXITCODE"
  ${EndIf}
  ExecWait '"$INSTDIR\Zevrin.exe" $INSTDIR\filters.ini | ${FILTER_REGISTRY} | $INSTDIR\selection.txt | $1' $0
  ${If} $0 <> 0
    ; The files stay, so that the uninstall can be run again.
    DetailPrint "Zevrin could not remove the registrations (exit code $0)"
    SetErrorLevel $0
    Abort
  ${EndIf}

  Delete "$INSTDIR\Zevrin.exe"
  Delete "$INSTDIR\Zevrin.dat"
  Delete "$INSTDIR\filters.ini"
  Delete "$INSTDIR\selection.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
