class P { fun apply() { pluginManager.apply("com.android.library")
 productFlavors { AppFlavor.values().forEach { } } } }
enum class AppFlavor(val dimension: Dim) { demo(Dim.content), prod(Dim.content, ".p") }
