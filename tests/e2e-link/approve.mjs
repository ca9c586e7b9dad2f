// Opens a device-code page in headless Chromium, as a user's browser would,
// and presses its Approve button.
//
//   node approve.mjs URL
//
// Prints the page's result text and exits 0 when the service confirmed the
// approval, 1 otherwise.
import { launchBrowser, runMain } from './browser.mjs';

async function main() {
    const url = process.argv[2];
    if (!url) {
        console.error('usage: node approve.mjs URL');
        return 2;
    }
    const browser = await launchBrowser();
    try {
        const page = await browser.newPage();
        await page.goto(url);
        // The page comes with the code filled in; the user only presses Approve.
        const code = await page.inputValue('#user_code');
        await page.click('#approve');
        // Only the reply page has a #result, so this waits for the form to be answered.
        const result = (await page.locator('#result').textContent()) ?? '';
        console.log(JSON.stringify({ code, result: result.trim() }));
        return result.includes('Done') ? 0 : 1;
    } finally {
        await browser.close();
    }
}

runMain(main);
