"""How a person reads the control page: the buttons by their captions ("C On"), each socket's
state in its section's words, and what the page says of its stream. Only what a person sees is
read, never the script's own variables."""

from selenium.webdriver.common.by import By

# Each socket is the page's section#socket-<letter>; its .state says on, off or unknown.
_SECTION = "document.getElementById('socket-' + arguments[0].toLowerCase())"


def socket_text(driver, letter):
    """What the page says of socket letter: its section's visible text, or None."""
    return driver.execute_script(f"const s = {_SECTION}; return s ? s.innerText.replace(/\\s+/g, ' ') : null", letter)


def socket_state(driver, letter):
    """'on', 'off' or 'unknown' as the page shows it, or None."""
    return driver.execute_script(
        f"const s = {_SECTION}; const e = s && s.querySelector('.state'); return e ? e.textContent.trim() : null",
        letter)


def button(driver, caption):
    """The control that reads caption ('C On'), a button or a submit input."""
    for element in driver.find_elements(By.CSS_SELECTOR, "button, input[type=submit]"):
        if (element.text or element.get_attribute("value") or "").strip() == caption:
            return element
    return None


def body_text(driver):
    return driver.execute_script("return document.body ? document.body.innerText : ''")


# Watches the page for socket letter to read state, and notes the wall-clock time (ms since the
# epoch) at which it first does, so that the time a change took is the page's own, not the time
# selenium took to look.
WATCH_STATE = f"""
window.__plonderSeen = window.__plonderSeen || {{}};
const key = arguments[0] + arguments[1], state = arguments[1], section = {_SECTION};
const look = () => {{
    const e = section.querySelector('.state');
    if (e && e.textContent.trim() === state && !window.__plonderSeen[key]) window.__plonderSeen[key] = Date.now();
}};
new MutationObserver(look).observe(section, {{subtree: true, childList: true, characterData: true}});
look();
"""


def watch_state(driver, letter, state):
    driver.execute_script(WATCH_STATE, letter, state)


def seen_state_at(driver, letter, state):
    """When (ms since the epoch) the page first showed it, once watch_state was set; None before."""
    return driver.execute_script("return (window.__plonderSeen || {})[arguments[0]] || null", letter + state)


def stream_text(driver):
    """What the page says of its live updates (#stream)."""
    return driver.execute_script("const e = document.getElementById('stream'); return e ? e.innerText : null")


def sign_in(driver, url, password):
    """Signs in through the page's own form, as a person does; returns the address it lands on (an
    error shows a sign-in page again)."""
    driver.get(url)
    field = driver.find_element(By.CSS_SELECTOR, "input[type=password]")
    field.send_keys(password)
    submit(driver, field.find_element(By.XPATH, "./ancestor::form//*[@type='submit']"))
    return driver.current_url


def submit(driver, control):
    """Clicks a form's button without JavaScript and returns once the page the answer brought has
    replaced this one: the click returns before the answer has come."""
    import time
    before = driver.find_element(By.TAG_NAME, "html")
    control.click()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            before.tag_name
        except Exception:
            break
        time.sleep(0.02)
    else:
        raise AssertionError("the form's answer did not replace the page within 30 s")
    while time.monotonic() < deadline and driver.execute_script("return document.readyState") != "complete":
        time.sleep(0.02)
