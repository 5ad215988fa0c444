// Light effect over the title-bar logo (the element marked data-logo-fx).
// The logo is shown as a plain picture until the effect is added.
