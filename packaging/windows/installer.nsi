; The Windows installer of quenmora-zolt-agent, built by scripts/package-windows:
;   makensis -DVERSION=2.0 -DSTAGE=<folder with the files> -DOUT=<installer.exe> installer.nsi
; Per-user by default: no administrator rights, installed under the user's own programs
; folder, a Start menu entry, and an uninstaller that removes exactly the files it installed.
; The user's settings (%APPDATA%\Quenmora-ZOLT) stay unless the uninstaller is asked to remove
; them (its question, or /REMOVESETTINGS when silent).

; A 64-bit installer for the 64-bit agent (it also runs where no 32-bit layer is installed).
Target amd64-unicode
!include LogicLib.nsh
!include FileFunc.nsh

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUT
  !error "OUT is not defined"
!endif

!define PRODUCT "Quenmora-ZOLT"
!define EXE "quenmora-zolt-agent.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define FIREWALL_RULE "Quenmora-ZOLT agent (private networks)"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUT}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "Software\${PRODUCT}" "InstallDir"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "${PRODUCT} (required)" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\demo-panel.zip"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Off by default, and only on private networks: on a public network (a café, an airport) the
; tablet port stays closed. Adding a firewall rule needs administrator rights, so this section
; does something only when the installer was started as an administrator.
Section /o "Allow on private networks in Windows Defender Firewall" SecFirewall
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $1
    nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\${EXE}" enable=yes profile=private'
    Pop $1
    ${If} $1 == "0"
      WriteRegDWORD HKCU "Software\${PRODUCT}" "FirewallRule" 1
    ${EndIf}
  ${Else}
    DetailPrint "No firewall rule without administrator rights: Windows asks at the first start."
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  ; Exactly the files this installer put there; anything else in the folder stays, and so
  ; does the folder then.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\demo-panel.zip"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  ReadRegDWORD $0 HKCU "Software\${PRODUCT}" "FirewallRule"
  ${If} $0 == 1
    nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $1
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${PRODUCT}"

  ; The settings (sign-in, ports, the panel last used) are the user's: kept unless asked.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS" $R1
  ${IfNot} ${Errors}
    StrCpy $R2 "yes"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_DEFBUTTON2 "Also remove your ${PRODUCT} settings (sign-in, ports, panels)?" IDNO keep
    StrCpy $R2 "yes"
    keep:
  ${EndIf}
  ${If} $R2 == "yes"
    RMDir /r "$APPDATA\${PRODUCT}"
  ${EndIf}
SectionEnd
