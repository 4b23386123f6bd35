; The per-user installer of the Windows edition: BrimvaleLauncher-setup-VERSION.exe.
;   makensis -DVERSION=1.0.0.1 -DSTAGE=DIR -DLICENSE=FILE -DOUTFILE=FILE brimvale-launcher.nsi
; STAGE holds what it installs: brimvale-patch.exe, and BrimvaleLauncher.exe and
; BrimvaleLauncher.config when they are there. It installs into %LOCALAPPDATA%\Brimvale without
; administrator rights, registers its uninstaller under HKCU and adds a Start-menu folder.
; Switches: /S silent, /D=DIR another folder. The uninstaller's: /S silent, /REMOVEGAME also
; removes the game's files (everything else in the folder, when the folder is named Brimvale);
; interactively that is an option on its components page, off by default.

!ifndef VERSION | STAGE | LICENSE | OUTFILE
  !error "VERSION, STAGE, LICENSE and OUTFILE must be defined"
!endif

Unicode true
; Debian's wine runs only 64-bit programs.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Brimvale Launcher"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrimvaleLauncher"
; The launcher's own settings key; its "Install Path" names the folder of the game.
!define SETTINGS_KEY "Software\Tessaly\Brimvale\Zem"
!define MENU_FOLDER "$SMPROGRAMS\Brimvale"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Brimvale"
; An upgrade goes where the first install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "Brimvale"
VIAddVersionKey /LANG=1033 "LegalCopyright" "2026 Brimvale, Apache-2.0"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "-Launcher"
  SetOutPath "$INSTDIR"
  File "${STAGE}\brimvale-patch.exe"
!if /FileExists "${STAGE}\BrimvaleLauncher.exe"
  File "${STAGE}\BrimvaleLauncher.exe"
!endif
!if /FileExists "${STAGE}\BrimvaleLauncher.config"
  ; The player's own configuration outlives an upgrade, as on Linux.
  SetOverwrite off
  File "${STAGE}\BrimvaleLauncher.config"
  SetOverwrite on
!endif
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateDirectory "${MENU_FOLDER}"
!if /FileExists "${STAGE}\BrimvaleLauncher.exe"
  CreateShortCut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\BrimvaleLauncher.exe" "" "" 0 SW_SHOWNORMAL "" "${PRODUCT}"
!endif
  CreateShortCut "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Brimvale"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
!if /FileExists "${STAGE}\BrimvaleLauncher.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\BrimvaleLauncher.exe"'
!endif
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Exactly what the installer put there; the launcher's updates replace these same names.
Section "-un.Launcher"
  Delete "$INSTDIR\brimvale-patch.exe"
  Delete "$INSTDIR\BrimvaleLauncher.exe"
  Delete "$INSTDIR\BrimvaleLauncher.config"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "${MENU_FOLDER}\${PRODUCT}.lnk"
  Delete "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk"
  RMDir "${MENU_FOLDER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Gone only when nothing else (the game) is left in it.
  RMDir "$INSTDIR"
SectionEnd

Section /o "un.The game's files" SecGame
  ; Everything the launcher and the game wrote below the folder; never a folder given with /D
  ; that may hold the player's own files.
  ${un.GetFileName} "$INSTDIR" $0
  ${If} $0 != "Brimvale"
    DetailPrint "Kept $INSTDIR: not a folder of ours"
    Return
  ${EndIf}
  RMDir /r "$INSTDIR"
  ; The install path the launcher recorded, when it names this folder.
  ReadRegStr $0 HKCU "${SETTINGS_KEY}" "Install Path"
  ${If} $0 == "$INSTDIR"
  ${OrIf} $0 == "$INSTDIR\"
    DeleteRegValue HKCU "${SETTINGS_KEY}" "Install Path"
    DeleteRegKey /ifempty HKCU "${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKCU "Software\Tessaly\Brimvale"
    DeleteRegKey /ifempty HKCU "Software\Tessaly"
  ${EndIf}
SectionEnd

LangString DESC_SecGame ${LANG_ENGLISH} "Also removes the game's files and everything else in $INSTDIR."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecGame} $(DESC_SecGame)
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVEGAME" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecGame} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
