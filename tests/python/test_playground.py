# The playground page of `tarvix serve`, in headless Chromium driven by
# Selenium: it loads the model's catalogue into the tool editor, and typing a
# request shows the call streamed from the server and the time it took.
import json
import os
import shutil

import pytest

from tarvix import models

webdriver = pytest.importorskip("selenium.webdriver")
pytest.importorskip("uvicorn")

from local_server import LocalServer  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
pytestmark = [
    pytest.mark.skipif(models.demo_dir() is None, reason="the demo model is not installed"),
    pytest.mark.skipif(not (CHROMIUM and DRIVER),
                       reason="needs Debian's chromium and chromium-driver (scripts/deps.sh "
                       "installs them)"),
]


@pytest.fixture(scope="module")
def browser():
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--no-first-run", "--no-proxy-server"):
        options.add_argument(flag)
    # The browser is not ours: under the sanitizer run it must not inherit the
    # preloaded sanitizer runtime, which makes chromedriver exit at start.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


def text_of(driver, element_id, until, tries=300):
    """The element's text once until(text) holds (polled, at most ~60 s)."""
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.webdriver.common.by import By
    holder = {}

    def ready(d):
        holder["text"] = d.find_element(By.ID, element_id).get_attribute("value") \
            if element_id == "tools" else d.find_element(By.ID, element_id).text
        return until(holder["text"])
    WebDriverWait(driver, 60, poll_frequency=0.2).until(ready)
    return holder["text"]


@pytest.mark.parametrize("api_key", [None, "page-key"])
def test_typing_a_request_shows_the_call(browser, api_key):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    with LocalServer(workers=1, api_key=api_key) as server:
        browser.get(server.url + "/")
        tools = json.loads(text_of(browser, "tools", lambda t: t.strip().startswith("[")))
        assert len(tools) > 5 and "get_weather" in [t["name"] for t in tools]
        if api_key:
            browser.find_element(By.ID, "key").send_keys(api_key)
        box = browser.find_element(By.ID, "query")
        box.send_keys("how is the weather in Berlin")
        box.send_keys(Keys.ENTER)
        status = text_of(browser, "status", lambda t: t == "done" or t.startswith("error"))
        assert status == "done"
        call = json.loads(browser.find_element(By.ID, "call").text)
        assert call == {"name": "get_weather", "arguments": {"city": "Berlin"}}
        assert "total" in browser.find_element(By.ID, "latency").text


def test_the_page_shows_server_errors(browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    with LocalServer(workers=1, api_key="needed") as server:
        browser.get(server.url + "/")
        text_of(browser, "tools", lambda t: t.strip().startswith("["))
        box = browser.find_element(By.ID, "query")
        box.send_keys("what is the weather in Paris", Keys.ENTER)  # no key typed
        status = text_of(browser, "status", lambda t: t == "done" or t.startswith("error"))
        assert status.startswith("error") and "API key" in status
