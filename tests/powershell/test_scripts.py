"""What the parser cannot see inside the PowerShell scripts.

The parser check proves the scripts are PowerShell; it does not look inside
strings. Here the setup window's XAML is parsed as XML and compared with the
window it must describe (an unreadable description would fail every
installation before the window appears), and the scripts' fixed texts are
compared byte for byte with the system's texts. Last, the tests' stand-ins
are held to the one seam the scripts offer them: functions defined behind a
guard.
"""

import pathlib
import re
import xml.etree.ElementTree as ET

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PAYLOAD = REPO / "payload"
XAML_NS = "{http://schemas.microsoft.com/winfx/2006/xaml/presentation}"
X_NS = "{http://schemas.microsoft.com/winfx/2006/xaml}"


def script(relative):
    data = (PAYLOAD / relative).read_bytes()
    assert data.startswith(b"\xef\xbb\xbf")
    return data[3:].decode("utf-8")


def here_string(text, variable):
    match = re.search(r"^\$%s = @'\r?\n(.*?)\r?\n'@" % variable, text, re.S | re.M)
    assert match, variable
    return match.group(1)


def table(text, variable):
    start = text.index("$%s = @{" % variable)
    block = text[start:text.index("\n}", start)]
    return dict(re.findall(r"^\s*(\w+)\s*=\s*'([^']*)'\s*$", block, re.M))


@pytest.fixture(scope="module")
def window():
    xaml = here_string(script("installer/Setup-Player.ps1"), "SetupWindowXaml")
    return ET.fromstring(xaml)


def test_window_frame(window):
    assert window.tag == XAML_NS + "Window"
    assert window.attrib == {
        "Title": "Установка VOLMAR",
        "Width": "610",
        "Height": "380",
        "WindowStartupLocation": "CenterScreen",
        "ResizeMode": "NoResize",
        "Background": "#080D1D",
        "Foreground": "#F4F8FF",
        "FontFamily": "Segoe UI",
    }
    [border] = list(window)
    assert border.tag == XAML_NS + "Border"
    assert border.attrib == {
        "Margin": "24", "BorderBrush": "#2A4775", "BorderThickness": "1",
        "CornerRadius": "14", "Padding": "26",
    }
    [stack] = list(border)
    assert stack.tag == XAML_NS + "StackPanel"
    assert stack.get("Orientation", "Vertical") == "Vertical"


ELEMENTS = [
    ("TextBlock", None, {"Text": "VOLMAR", "FontSize": "34", "FontWeight": "Black",
                         "Foreground": "#39CFFF"}),
    ("TextBlock", None, {"Text": "TERVANE  /  ОФИЦИАЛЬНЫЙ ЛАУНЧЕР", "FontSize": "11",
                         "Foreground": "#93AFCF", "Margin": "0,3,0,24"}),
    ("TextBlock", "Stage", {"Text": "Подготовка защищённой установки…", "FontSize": "18",
                            "TextWrapping": "Wrap"}),
    ("ProgressBar", "Progress", {"IsIndeterminate": "True", "Height": "9", "Foreground": "#39CFFF",
                                 "Background": "#121B30", "Margin": "0,20,0,13",
                                 "Minimum": "0", "Maximum": "100"}),
    ("TextBlock", "Detail", {"Text": "Игровые компоненты установятся после входа в аккаунт.",
                             "TextWrapping": "Wrap", "Foreground": "#B5CFE6", "FontSize": "13"}),
    ("Button", "Retry", {"Content": "ПОВТОРИТЬ УСТАНОВКУ", "Visibility": "Collapsed", "Height": "36",
                         "Margin": "0,18,0,0", "Background": "#2F7DFF", "Foreground": "White"}),
]


@pytest.mark.parametrize("index", range(len(ELEMENTS)))
def test_window_elements(window, index):
    stack = window[0][0]
    children = list(stack)
    assert len(children) == len(ELEMENTS)
    kind, name, expected = ELEMENTS[index]
    element = children[index]
    assert element.tag == XAML_NS + kind
    attributes = dict(element.attrib)
    assert attributes.pop(X_NS + "Name", None) == name
    assert attributes == expected


def test_named_elements_are_the_ones_the_script_looks_up(window):
    text = script("installer/Setup-Player.ps1")
    looked_up = re.findall(r"FindName\('(\w+)'\)", text)
    named = [e.get(X_NS + "Name") for e in window.iter() if e.get(X_NS + "Name")]
    assert sorted(looked_up) == sorted(named) == ["Detail", "Progress", "Retry", "Stage"]


def test_setup_window_texts():
    assert table(script("installer/Setup-Player.ps1"), "SetupText") == {
        "Running": "Проверка и установка компонентов лаунчера…",
        "Done": "VOLMAR установлен",
        "Opening": "Открываем лаунчер…",
        "Failed": "Не удалось завершить установку",
        "FailedDetail": "Проверьте соединение и повторите попытку. Диагностика сохранена в папке logs.",
        "Wait": "Дождитесь завершения безопасной установки.",
        "ResultLine": " setup result=",
        "NoLocalAppData": "Папка LOCALAPPDATA не задана. Установка невозможна.",
    }


PROCEDURE_TEXTS = {
    "NoManifest": "Нет проверяемого пакета. Владелец должен собрать Player payload из текущих исходников.",
    "Deferred": "Неисправный выпуск отложен. Предыдущий лаунчер сохранён; ожидается исправленное обновление.",
    "SetupBusy": "Другой установщик VOLMAR уже запущен.",
    "LauncherRunning": "Закройте окно VOLMAR Launcher и повторите установку. Принудительное завершение не выполняется.",
    "UpdateFailed": "Пакет не установлен. Предыдущая версия и данные игры сохранены; подробности указаны выше.",
    "LauncherMissing": "Обязательный загрузчик VOLMAR отсутствует. Выпуск не будет запущен.",
    "UninstallerLink": "Ссылка в каталоге uninstaller.",
    "UninstallerFileLink": "Ссылка в файлах uninstaller.",
    "ForeignEntry": "Существующая запись удаления относится к другому каталогу.",
    "Success": "Пакет лаунчера установлен и проверен. Нажмите «Играть»: нужные компоненты установятся автоматически.",
    "FirstStartFailed": "Не удалось открыть интерфейс VOLMAR. Повторите установку.",
    "RollbackFailed": "Лаунчер не запустился. Автоматическое восстановление требует диагностики.",
    "RolledBack": "Новый лаунчер не запустился. Предыдущая рабочая версия восстановлена.",
    "Unconfirmed": "Не удалось подтвердить запуск лаунчера. Файлы восстановления сохранены.",
    "RollbackUnconfirmed": "Автоматическое восстановление не подтверждено. Файлы предыдущего выпуска сохранены.",
    "RollbackNotStarted": "Файлы предыдущего выпуска сохранены для восстановления.",
    "BadNonce": "Файл проверки запуска app-health.json повреждён: неверный код проверки. Новый лаунчер не запущен.",
    "NoLocalAppData": "Папка LOCALAPPDATA не задана. Установка невозможна.",
    "FailurePrefix": "VOLMAR: ",
    "ShellWarning": "VOLMAR SHORTCUT WARNING (shell): ",
    "LauncherWarning": "VOLMAR SHORTCUT WARNING (launcher): ",
    "UninstallerWarning": "VOLMAR SHORTCUT WARNING (uninstaller): ",
}

BOOTSTRAP_TEXTS = {
    "Platform": "Требуется Windows 10/11 x64.",
    "Link": "Ссылка в каталоге VOLMAR. Установка остановлена.",
    "Incomplete": "Незавершённая установка Python. Проверьте папку bootstrap перед восстановлением.",
    "BadResponse": "Неверный ответ загрузки Python.",
    "TooLarge": "Превышен размер Python.",
    "Checksum": "Контрольная сумма Python не совпала.",
    "NoInterpreter": "Python отсутствует в проверенном архиве.",
    "ConfigDiffers": "Конфигурация Python отличается. Закройте игру и восстановите runtime перед обновлением.",
    "FetchFolderUsed": "Папка загрузки Python уже существует: ",
}


@pytest.mark.parametrize(
    "relative, variable, expected",
    [
        ("Install-Player.ps1", "VolmarText", PROCEDURE_TEXTS),
        ("installer/bootstrap-python.ps1", "VolmarPythonText", BOOTSTRAP_TEXTS),
    ],
)
def test_fixed_texts(relative, variable, expected):
    assert table(script(relative), variable) == expected


def test_procedure_names():
    names = table(script("Install-Player.ps1"), "VolmarName")
    assert names["SetupMutex"] == "Local\\VOLMAR_Player_Setup"
    assert names["LauncherMutex"] == "Local\\VOLMAR_Tervane_PlayerLauncher"
    assert names["UninstallKey"] == "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VOLMARTervane"
    assert names["LaunchHelper"] == "Launch-VOLMAR.vbs"
    assert names["LauncherShortcut"] == "VOLMAR Tervane.lnk"
    assert names["UninstallShortcut"] == "Uninstall VOLMAR.lnk"
    assert names["PowerShell"] == "System32\\WindowsPowerShell\\v1.0\\powershell.exe"


def test_python_path_configuration_lines():
    text = script("installer/bootstrap-python.ps1")
    start = text.index("function Get-VolmarPythonExpectedConfiguration")
    body = text[start:text.index("\n}", start)]
    assert re.findall(r"^\s+'([^']*)',?$|^\s+\(\$InstallHome \+ '([^']*)'\),?$", body, re.M) == [
        ("python313.zip", ""), (".", ""), ("", "\\app\\installer"),
        ("", "\\bootstrap\\site-packages"), ("import site", ""),
    ]
    assert '$text = $text + $line + "`n"' in body


STAND_INS = REPO / "tests" / "powershell"


def guarded_functions(text):
    return set(re.findall(r"^if \(-not \(Test-Path 'Function:\\([\w-]+)'\)\) \{\r?\n\s+function \1\b", text, re.M))


@pytest.mark.parametrize("stand_in, scripts", [
    ("install/Doubles.ps1", ["Install-Player.ps1", "installer/bootstrap-python.ps1"]),
    ("others/doubles/uninstall-boundary.ps1", ["installer/Uninstall-Player.ps1"]),
    ("others/doubles/client-boundary.ps1", ["installer/Install-Client.ps1", "installer/bootstrap-python.ps1"]),
    ("others/doubles/setup-window.ps1", ["installer/Setup-Player.ps1"]),
    ("../journey/setup-window.ps1", ["installer/Setup-Player.ps1"]),
    ("../journey/launcher-boundary.ps1", ["Install-Player.ps1"]),
])
def test_stand_ins_replace_only_guarded_functions(stand_in, scripts):
    # A stand-in loaded before a script replaces a function only where the script
    # defines it behind the guard; an unguarded definition of the same name would
    # win silently, and the run would reach Windows code the test means to replace.
    replaced = set(re.findall(r"^function ([\w-]+)", (STAND_INS / stand_in).read_text(encoding="utf-8"), re.M))
    texts = [script(relative) for relative in scripts]
    guarded = set().union(*(guarded_functions(text) for text in texts))
    defined = set().union(*(re.findall(r"^\s*function ([\w-]+)", text, re.M) for text in texts))
    assert replaced & guarded
    assert (replaced & defined) - guarded == set()


def test_no_script_loads_a_file_named_from_outside():
    for path in sorted(PAYLOAD.rglob("*.ps1")):
        text = path.read_text(encoding="utf-8-sig")
        assert not re.search(r"^\s*\.\s+\$env:", text, re.M), path
