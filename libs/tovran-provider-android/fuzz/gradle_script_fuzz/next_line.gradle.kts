android {
  defaultConfig {
    applicationId =
      "com.a"
    applicationId \
      "com.b"
    applicationId \ 
	"com.c"
    applicationId
    versionName "1.0"
    applicationId =
    versionCode = 1; x = "y"
  }
}
gradlePlugin { plugins {
  register("app") {
    id =
      "acme.android.application"
    implementationClass =
      "AppPlugin"
  }
} }
