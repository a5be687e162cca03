// The workspace and run functions as a host uses them, against a fake adb: detect a small
// workspace, list its variants and devices, then walk an Android run step by step and cancel a
// slow install.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export async function androidRunDemo(tovran) {
  const root = mkdtempSync(path.join(tmpdir(), 'tovran-example-run-'));
  const put = (rel, text, exec = false) => {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    writeFileSync(path.join(root, rel), text);
    if (exec) chmodSync(path.join(root, rel), 0o755);
  };
  const saved = { ANDROID_SDK_ROOT: process.env.ANDROID_SDK_ROOT };
  try {
    // A workspace: an Android app with a Gradle wrapper, and an Xcode project beside it.
    put('ws/shop/settings.gradle.kts', 'rootProject.name = "Shop"\ninclude(":app")\n');
    put('ws/shop/gradlew', '#!/bin/sh\n', true);
    put('ws/shop/app/build.gradle.kts',
      'plugins { id("com.android.application") }\nandroid {\n  namespace = "com.shop"\n  compileSdk = 34\n' +
      '  defaultConfig { applicationId = "com.shop" }\n  flavorDimensions += "tier"\n' +
      '  productFlavors { create("free") { dimension = "tier" }\n create("paid") { dimension = "tier" } }\n}\n');
    put('ws/ios/Shop.xcodeproj/project.pbxproj', 'SDKROOT = iphoneos;\n');
    // The APK a build left behind.
    put('ws/shop/app/build/outputs/apk/free/debug/output-metadata.json',
      JSON.stringify({ applicationId: 'com.shop', variantName: 'freeDebug', elements: [{ outputFile: 'app-free-debug.apk' }] }));
    put('ws/shop/app/build/outputs/apk/free/debug/app-free-debug.apk', 'apk');
    // A fake SDK whose adb answers like one attached phone; "install" is slow when asked to be.
    put('sdk/platform-tools/adb', `#!/bin/sh
shift_serial() { :; }
case "$*" in
  version) echo "Android Debug Bridge version 1.0.41"; echo "Version 35.0.1-example";;
  "devices -l") echo "List of devices attached"; echo "R58 device usb:1-1 model:Pixel_8 device:shiba";;
  devices) echo "List of devices attached"; echo "R58	device";;
  *"getprop sys.boot_completed") echo 1;;
  *"shell getprop") printf '[ro.product.model]: [Pixel 8]\\n[ro.build.version.release]: [15]\\n[ro.build.version.sdk]: [35]\\n[ro.product.cpu.abilist]: [arm64-v8a]\\n';;
  *install*) [ -f "${root}/slow" ] && exec sleep 30; echo "Performing Streamed Install"; echo Success;;
  *resolve-activity*) echo "com.shop/.MainActivity";;
  *"am start"*) echo "Starting: Intent";;
  *pidof*) echo 4242;;
  *) exit 1;;
esac
`, true);
    process.env.ANDROID_SDK_ROOT = path.join(root, 'sdk');
    const adb = path.join(root, 'sdk/platform-tools/adb');

    const projects = await tovran.detectWorkspace(path.join(root, 'ws'));
    tovran.setWorkspace(projects);
    console.log(`workspace: ${projects.map((p) => `${p.name} (${p.primary.providerId})`).join(', ')}`);
    const variants = await tovran.workspaceVariants();
    console.log(`variants: ${variants.map((v) => v.name).join(', ')}`);
    for (const d of await tovran.workspaceDevices()) console.log(`device: ${d.name} [${d.kind}, ${d.state}] ${d.description ?? ''}`);
    const variant = variants.find((v) => v.name.includes('freeDebug')) ?? variants[0];
    if (variant) tovran.setVariant(variant);

    tovran.runBegin();
    console.log(`build: ./gradlew ${tovran.androidBuildArguments('freeDebug').join(' ')}`);
    tovran.taskLog('run', '');
    const ready = await tovran.androidWaitForDevice(adb, 'R58', null, 'run', 10000);
    const log = await tovran.taskNext(1000);
    for (const c of log?.output ?? []) if (c.taskId === 'run' && c.chunk.trim()) console.log(`log: ${c.chunk.trim()}`);
    console.log('wait:', JSON.stringify(ready));
    const profile = await tovran.androidDeviceProfile(adb, 'R58');
    console.log('profile:', JSON.stringify(profile));
    const apk = await tovran.androidApkOutput(path.join(root, 'ws/shop/app'), 'freeDebug', profile.abis);
    console.log('apk:', JSON.stringify(apk));
    console.log('install:', JSON.stringify(await tovran.androidInstallApk(adb, 'R58', apk.apk, apk.applicationId)));
    console.log('launch:', JSON.stringify(await tovran.androidLaunchApp(adb, 'R58', apk.applicationId)));
    console.log('pid:', await tovran.androidAppPid(adb, 'R58', apk.applicationId));

    put('slow', '');
    const slow = tovran.androidInstallApk(adb, 'R58', apk.apk, apk.applicationId);
    setTimeout(() => tovran.runCancel(), 300);
    console.log('install, cancelled:', JSON.stringify(await slow));
    tovran.runBegin();
  } finally {
    if (saved.ANDROID_SDK_ROOT === undefined) delete process.env.ANDROID_SDK_ROOT;
    else process.env.ANDROID_SDK_ROOT = saved.ANDROID_SDK_ROOT;
    tovran.invalidateToolchains();
    rmSync(root, { recursive: true, force: true });
  }
}
